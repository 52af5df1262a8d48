#include "http_server/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>

#include "http_server/sessions.hpp"

namespace tovarlen::http_server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Reads until the first bytes either match the HTTP/2 preface in full or stop matching it, within
// the head's time limit: a client that connects and stays silent is let go.
// Tells the service that a connection began and, whatever way it ends, that it ended.
class ConnectionOpen {
public:
    explicit ConnectionOpen(Service& service) : service_(service) { service_.on_connection_opened(); }
    ConnectionOpen(const ConnectionOpen&) = delete;
    ConnectionOpen& operator=(const ConnectionOpen&) = delete;
    ~ConnectionOpen() { service_.on_connection_closed(); }

private:
    Service& service_;
};

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Service> service, ConnectionLimits limits,
                                       std::shared_ptr<asio::cancellation_signal> client_gone,
                                       ConnectionSet& connections) {
    const ConnectionOpen open(*service);  // `service` is held to the end: the listener may have let go of it
    // Until its protocol is known, a stop ends the connection.
    const auto close_socket = [&socket] {
        boost::system::error_code ignored;
        socket.cancel(ignored);
    };
    ConnectionSet::Entry entry(connections, {close_socket, close_socket});
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::string received;
    char buffer[4096];
    asio::steady_timer deadline(socket.get_executor(), limits.header_timeout);
    while (received.size() < kHttp2Preface.size() &&
           kHttp2Preface.starts_with(std::string_view(received).substr(0, kHttp2Preface.size()))) {
        auto read = co_await (socket.async_read_some(asio::buffer(buffer), use_tuple) || deadline.async_wait(use_tuple));
        if (read.index() == 1) {
            co_return;
        }
        auto [error, got] = std::get<0>(read);
        if (error) {
            co_return;
        }
        received.append(buffer, got);
    }
    if (std::string_view(received).starts_with(kHttp2Preface)) {
        co_await serve_http2(std::move(socket), std::move(received), service, limits, entry);
    } else {
        co_await serve_http1(std::move(socket), std::move(received), service, limits, std::move(client_gone), entry);
    }
}

}  // namespace

class ListenerImpl {
public:
    explicit ListenerImpl(tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}

    asio::awaitable<void> accept_loop(std::vector<ServingWorker> workers, ConnectionLimits limits) {
        for (std::size_t next = 0;; next = (next + 1) % workers.size()) {
            ServingWorker& worker = workers[next];
            // The socket belongs to the worker's io_context from the start.
            auto [error, socket] = co_await acceptor_.async_accept(worker.io, use_tuple);
            if (error == asio::error::operation_aborted || !acceptor_.is_open()) {
                co_return;  // stopped
            }
            if (error) {
                next = (next + workers.size() - 1) % workers.size();  // the same worker's turn again
                // A failed accept ends no service. Out of descriptors, the same connection would fail
                // again at once: wait a moment instead of spinning.
                asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(100));
                co_await pause.async_wait(use_tuple);
                continue;
            }
            // The connection's coroutine is made and run on its worker's thread, never on this one.
            asio::post(worker.io, [&io = worker.io, &connections = worker.connections, socket = std::move(socket),
                                   service = worker.service, limits]() mutable {
                // The signal outlives the coroutine: its completion handler holds it too.
                auto client_gone = std::make_shared<asio::cancellation_signal>();
                asio::co_spawn(io,
                               serve_connection(std::move(socket), std::move(service), limits, client_gone, connections),
                               asio::bind_cancellation_slot(client_gone->slot(),
                                                            [client_gone](const std::exception_ptr&) {}));
            });
        }
    }

    tcp::acceptor acceptor_;
};

Expected<Listener, boost::system::error_code> Listener::open(asio::io_context& io, const std::string& ip,
                                                             std::uint16_t port) {
    boost::system::error_code error;
    const auto address = asio::ip::make_address(ip, error);
    if (error) {
        return Unexpected{error};
    }
    const tcp::endpoint endpoint(address, port);
    tcp::acceptor acceptor(io);
    if (acceptor.open(endpoint.protocol(), error); error) {
        return Unexpected{error};
    }
    if (acceptor.set_option(tcp::acceptor::reuse_address(true), error); error) {
        return Unexpected{error};
    }
    if (acceptor.bind(endpoint, error); error) {
        return Unexpected{error};
    }
    if (acceptor.listen(asio::socket_base::max_listen_connections, error); error) {
        return Unexpected{error};
    }
    return Listener(std::make_unique<ListenerImpl>(std::move(acceptor)));
}

Listener::Listener(std::unique_ptr<ListenerImpl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;
Listener::Listener(Listener&&) noexcept = default;

std::uint16_t Listener::port() const {
    return impl_->acceptor_.local_endpoint().port();
}

void Listener::start(std::vector<ServingWorker> workers, ConnectionLimits limits) {
    asio::co_spawn(impl_->acceptor_.get_executor(), impl_->accept_loop(std::move(workers), limits), asio::detached);
}

void Listener::stop_accepting() {
    asio::post(impl_->acceptor_.get_executor(), [impl = impl_.get()] {
        boost::system::error_code ignored;
        impl->acceptor_.close(ignored);
    });
}

}  // namespace tovarlen::http_server
