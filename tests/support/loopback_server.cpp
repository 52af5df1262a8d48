/*
 * Runs a small HTTP/1.1 server inside the test process, so that tests can talk to it over real
 * loopback sockets. One thread accepts connections and starts a worker for each; the worker wraps
 * the socket in a ServerConnection, runs the handler and closes the socket when it returns. The
 * accepting thread, the workers and the destructor share the list of open sockets under one mutex.
 * Destruction first ends accepting, then shuts the open connections down, and joins the workers
 * last.
 */
#include "support/loopback_server.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace tovarlen::http_client::testing {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // std::tolower is undefined for negative values, so each char goes in as unsigned char.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

int bound_socket(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0 in the zeroed address, so the kernel picks a free one; getsockname below
    // reads back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot bind a loopback socket");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    for (const Header& header : headers) {
        if (lower(header.name) == lower(name)) {
            return header.value;
        }
    }
    return std::nullopt;
}

std::optional<ReceivedRequest> ServerConnection::read_request() {
    const auto fill = [this] {
        char buffer[65536];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return false;
        }
        buffered_.append(buffer, static_cast<std::size_t>(got));
        return true;
    };
    std::size_t head_end = 0;
    // The search starts over after each read, so a blank line split between two reads is still
    // found.
    while ((head_end = buffered_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) {
            return std::nullopt;
        }
    }
    ReceivedRequest request;
    std::string_view head(buffered_.data(), head_end);
    const auto first_line_end = head.find("\r\n");
    const std::string_view first_line = head.substr(0, first_line_end);
    const auto space = first_line.find(' ');
    request.method = first_line.substr(0, space);
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
    // position 4, "/a".
    request.target = first_line.substr(space + 1, first_line.rfind(' ') - space - 1);
    head.remove_prefix(first_line_end == std::string_view::npos ? head.size() : first_line_end + 2);
    while (!head.empty()) {
        // The head was cut before its last line break, so the last header line runs to the end of
        // the view.
        const auto end = std::min(head.find("\r\n"), head.size());
        const std::string_view line = head.substr(0, end);
        const auto colon = line.find(':');
        request.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
        head.remove_prefix(std::min(end + 2, head.size()));
    }
    buffered_.erase(0, head_end + 4);
    // A request without Content-Length gets an empty body.
    const std::size_t length = std::stoul(request.header("content-length").value_or("0"));
    while (buffered_.size() < length) {
        if (!fill()) {
            return std::nullopt;
        }
    }
    request.body = buffered_.substr(0, length);
    // Bytes past the body stay buffered, so a request sent right behind this one is there for the
    // next call.
    buffered_.erase(0, length);
    return request;
}

bool ServerConnection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes writing to a
        // closed peer an error here instead of a SIGPIPE, which would end the test process.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

void ServerConnection::reset() {
    // Lingering switched on with a time of 0 makes close drop unsent data and send a reset.
    const linger abortive{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

// Reads and drops what the peer still sends, since its close shows only after those bytes; they
// never reach read_request. A failed read, such as after a reset, also counts as closed.
bool ServerConnection::wait_peer_closed(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd watched{fd_, POLLIN, 0};
        if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buffer[65536];
        if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) {
            return true;
        }
    }
}

// bound_socket fills port_ while listen_fd_ is initialised. port_ is declared after it, so an
// initialiser on port_ would overwrite the number.
LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)), listen_fd_(bound_socket(port_)) {
    ::listen(listen_fd_, 128);
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
    // Set before the shutdown makes accept4 fail, so that the accepting thread returns instead of
    // trying again.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    {
        // The accepting thread is gone, so no socket can be added any more. The lock must be free
        // again before the joins below, because each worker takes it to remove its own socket.
        const std::lock_guard lock(mutex_);
        for (const int fd : open_fds_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    for (std::thread& worker : workers_) {
        worker.join();
    }
}

std::string LoopbackServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void LoopbackServer::accept_loop() {
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) {
                return;
            }
            continue;
        }
        ++accepted_;
        const std::lock_guard lock(mutex_);
        // Listed before its worker starts, so the worker finds the entry when it removes it.
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void LoopbackServer::serve(int fd) {
    ServerConnection connection(fd);
    // Workers call the same handler_ at the same time, so whatever it captures must stand
    // concurrent use.
    handler_(connection);
    {
        // Out of the list before the number can be reused.
        const std::lock_guard lock(mutex_);
        std::erase(open_fds_, fd);
    }
    ::close(fd);
}

std::string http_answer(int status, const Headers& headers, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    for (const Header& header : headers) {
        out += header.name + ": " + header.value + "\r\n";
    }
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

LoopbackServer::Handler answer_each(std::function<std::string(const ReceivedRequest&)> answer) {
    return [answer = std::move(answer)](ServerConnection& connection) {
        while (auto request = connection.read_request()) {
            if (!connection.write(answer(*request))) {
                return;
            }
        }
    };
}

std::uint16_t closed_port() {
    // The socket is bound but never listens, so connecting to its port after the close is refused.
    std::uint16_t port = 0;
    ::close(bound_socket(port));
    return port;
}

}  // namespace tovarlen::http_client::testing
