#include "http_client/curl_multi.hpp"

#include <boost/asio/post.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <chrono>

namespace tovarlen::http_client::detail {

namespace asio = boost::asio;

constexpr long kMaxPooledConnections = 256;
// Easy handles kept for reuse; more are made when more requests run at once.
constexpr std::size_t kMaxIdleHandles = 256;

struct CurlMulti::SocketWatch {
    SocketWatch(asio::io_context& io, curl_socket_t fd) : fd(fd), descriptor(io, fd) {}

    curl_socket_t fd;
    // curl owns the socket: released, never closed, here.
    asio::posix::stream_descriptor descriptor;
    int wanted = CURL_POLL_NONE;
    bool reading = false;
    bool writing = false;
};

std::shared_ptr<CurlMulti> CurlMulti::create(asio::io_context& io, const ClientSettings& settings) {
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) {
        return nullptr;
    }
    auto self = std::make_shared<CurlMulti>(io, multi, settings);
    configure(multi, self.get());
    return self;
}

void CurlMulti::configure(CURLM* multi, CurlMulti* self) {
    // curl's default pool follows the number of running transfers, so a burst that ends closes most
    // of the connections it opened; keep them for the next one.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxPooledConnections);
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, self);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, self);
}

CurlMulti::CurlMulti(asio::io_context& io, CURLM* multi, const ClientSettings& settings)
    : io_(io), timer_(io), multi_(multi), settings_(settings), sweep_timer_(io) {}

CurlMulti::~CurlMulti() {
    idle_.clear();  // easy handles go before their multi
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
    for (auto& [fd, watch] : sockets_) {
        watch->descriptor.release();
    }
    curl_multi_cleanup(multi_);
}

void CurlMulti::assert_on_worker() const {
    assert(worker_ == std::this_thread::get_id() && "a transfer was touched off its worker");
}

Expected<std::unique_ptr<TransferState>, HttpError> CurlMulti::acquire() {
    if (worker_ == std::thread::id()) {
        worker_ = std::this_thread::get_id();
    }
    assert_on_worker();
    if (idle_.empty()) {
        auto created = TransferState::create(settings_);
        if (created) {
            CURL* easy = (*created)->easy();
            curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket);
            curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
            curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
            curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
        }
        return created;
    }
    std::unique_ptr<TransferState> transfer = std::move(idle_.back());
    idle_.pop_back();
    return transfer;
}

void CurlMulti::recycle(std::unique_ptr<TransferState> transfer) {
    assert_on_worker();
    if (transfer->reusable() && idle_.size() < kMaxIdleHandles) {
        idle_.push_back(std::move(transfer));
    }
}

CURLMcode CurlMulti::add(TransferState& transfer) {
    assert_on_worker();
    const CURLMcode added = curl_multi_add_handle(multi_, transfer.easy());
    if (added == CURLM_OK) {
        running_.insert(transfer.easy());
    }
    return added;
}

void CurlMulti::remove(TransferState& transfer) {
    assert_on_worker();
    // Removing an unfinished transfer closes its connection rather than pooling it.
    if (running_.erase(transfer.easy()) == 0) {
        return;
    }
    curl_multi_remove_handle(multi_, transfer.easy());
    last_ended_ = std::chrono::steady_clock::now();
    schedule_sweep();
}

void CurlMulti::schedule_sweep() {
    // Clients without a pool limit (the commands' probes) run their io_context only until their
    // requests end: nothing may keep it busy.
    if (sweep_armed_ || !settings_.pool_idle_timeout || connections_.empty()) {
        return;
    }
    sweep_armed_ = true;
    sweep_timer_.expires_after(std::chrono::seconds(1));
    sweep_timer_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
        const auto multi = weak.lock();
        if (!multi || error == asio::error::operation_aborted) {
            return;
        }
        multi->sweep_armed_ = false;
        multi->sweep();
    });
}

void CurlMulti::sweep() {
    if (running_.empty() &&
        (std::chrono::steady_clock::now() - last_ended_ >= *settings_.pool_idle_timeout || pool_has_closed_connection())) {
        close_pool();
        return;
    }
    schedule_sweep();
}

bool CurlMulti::pool_has_closed_connection() const {
    for (const curl_socket_t fd : connections_) {
        char byte = 0;
        const ssize_t read = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (read >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            return true;  // the end of the stream, bytes nobody asked for, or an error
        }
    }
    return false;
}

void CurlMulti::close_pool() {
    CURLM* fresh = curl_multi_init();
    if (fresh == nullptr) {
        return;
    }
    configure(fresh, this);
    CURLM* old = std::exchange(multi_, fresh);
    curl_multi_setopt(old, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(old, CURLMOPT_TIMERFUNCTION, nullptr);
    curl_multi_cleanup(old);  // closes the pooled connections through close_socket
}

int CurlMulti::on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto* multi = static_cast<CurlMulti*>(self);
    if (what != CURL_POLL_REMOVE) {
        multi->watch(fd, what);
    } else if (multi->connections_.contains(fd)) {
        // Between transfers: nothing is wanted of it, but it stays registered until it closes.
        if (const auto found = multi->sockets_.find(fd); found != multi->sockets_.end()) {
            found->second->wanted = CURL_POLL_NONE;
        }
    } else {
        multi->forget(fd);  // a socket of curl's own (its resolver's), which it closes itself
    }
    return 0;
}

curl_socket_t CurlMulti::open_socket(void* self, curlsocktype, curl_sockaddr* address) {
    const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) {
        static_cast<CurlMulti*>(self)->connections_.insert(fd);
    }
    return fd;
}

int CurlMulti::close_socket(void* self, curl_socket_t fd) {
    auto* multi = static_cast<CurlMulti*>(self);
    multi->forget(fd);  // out of the reactor before the number can be given to another socket
    multi->connections_.erase(fd);
    return ::close(fd);
}

int CurlMulti::on_timer(CURLM*, long timeout_ms, void* self) {
    auto* multi = static_cast<CurlMulti*>(self);
    if (timeout_ms == 0) {
        // Due now, but curl must not be called back into from its own callback.
        asio::post(multi->io_, [weak = multi->weak_from_this()] {
            if (const auto multi = weak.lock()) {
                multi->act(CURL_SOCKET_TIMEOUT, 0);
            }
        });
    } else if (timeout_ms > 0) {
        multi->schedule_timeout(std::chrono::milliseconds(timeout_ms));
    }
    // No timeout (-1): an armed timer is left to fire; curl, called early, just reports its next.
    return 0;
}

// Calling curl before its timeout is harmless, after it is not: a timer that fires earlier than
// asked is kept, which spares re-arming the reactor's timer on most of curl's changes.
void CurlMulti::schedule_timeout(std::chrono::milliseconds after) {
    const auto due = std::chrono::steady_clock::now() + after;
    if (timer_armed_ && timer_.expiry() <= due) {
        return;
    }
    timer_armed_ = true;
    timer_.expires_at(due);
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        const auto multi = weak.lock();
        if (!multi || ec == asio::error::operation_aborted) {
            return;
        }
        multi->timer_armed_ = false;
        multi->act(CURL_SOCKET_TIMEOUT, 0);
    });
}

void CurlMulti::watch(curl_socket_t fd, int what) {
    auto& watch = sockets_[fd];
    if (!watch) {
        watch = std::make_shared<SocketWatch>(io_, fd);
    }
    watch->wanted = what;
    arm(watch);
}

void CurlMulti::forget(curl_socket_t fd) {
    const auto found = sockets_.find(fd);
    if (found == sockets_.end()) {
        return;
    }
    found->second->descriptor.release();
    sockets_.erase(found);
}

void CurlMulti::arm(const std::shared_ptr<SocketWatch>& watch) {
    const auto wait = [this, &watch](asio::posix::descriptor_base::wait_type type, int event) {
        watch->descriptor.async_wait(type, [weak = weak_from_this(), watch, event](boost::system::error_code ec) {
            const auto multi = weak.lock();
            if (!multi || ec == asio::error::operation_aborted) {
                return;
            }
            multi->on_ready(watch, event, static_cast<bool>(ec));
        });
    };
    if ((watch->wanted & CURL_POLL_IN) != 0 && !watch->reading) {
        watch->reading = true;
        wait(asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
    }
    if ((watch->wanted & CURL_POLL_OUT) != 0 && !watch->writing) {
        watch->writing = true;
        wait(asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
    }
}

void CurlMulti::on_ready(const std::shared_ptr<SocketWatch>& watch, int event, bool failed) {
    (event == CURL_CSELECT_IN ? watch->reading : watch->writing) = false;
    const int wanted = event == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
    if (!is_current(watch) || (watch->wanted & wanted) == 0) {
        return;
    }
    act(watch->fd, failed ? CURL_CSELECT_ERR : event);
    if (is_current(watch)) {
        arm(watch);
    }
}

// curl may have given the socket up, and its number may already belong to a new one.
bool CurlMulti::is_current(const std::shared_ptr<SocketWatch>& watch) const {
    const auto found = sockets_.find(watch->fd);
    return found != sockets_.end() && found->second == watch;
}

void CurlMulti::act(curl_socket_t fd, int events) {
    assert_on_worker();
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    finish_done_transfers();
}

void CurlMulti::finish_done_transfers() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        CURL* easy = message->easy_handle;
        const CURLcode code = message->data.result;
        void* transfer = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
        auto& state = *static_cast<TransferState*>(transfer);
        remove(state);
        state.finish(code);
    }
}

}  // namespace tovarlen::http_client::detail

