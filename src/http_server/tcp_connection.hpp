#pragma once

// A client's TCP connection as both protocol sessions use it: a byte stream whose reads and writes
// run under time limits, and a way to tell that the client has hung up. The sessions are written
// against this shape, so that they can also be driven over memory (see fuzz/).

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cerrno>
#include <chrono>
#include <utility>

namespace tovarlen::http_server {

class TcpConnection {
public:
    explicit TcpConnection(boost::asio::ip::tcp::socket socket) : stream_(std::move(socket)) {}

    boost::beast::tcp_stream& stream() noexcept { return stream_; }
    boost::asio::any_io_executor get_executor() { return stream_.get_executor(); }

    // The limit for the reads and writes started from now on.
    void set_time_limit(std::chrono::milliseconds limit) { stream_.expires_after(limit); }

    // Calls `handler` with no error when input arrives or the client hangs up, or with an error
    // when the wait is cancelled.
    template <class Handler>
    void on_readable(Handler&& handler) {
        socket().async_wait(boost::asio::ip::tcp::socket::wait_read, std::forward<Handler>(handler));
    }
    // After on_readable: what has arrived, taken into `into` without waiting. `error` is set when
    // the client has hung up (end of stream) or the connection failed.
    std::size_t read_arrived(boost::asio::mutable_buffer into, boost::system::error_code& error) {
        const ssize_t got = ::recv(socket().native_handle(), into.data(), into.size(), MSG_DONTWAIT);
        if (got > 0) {
            return static_cast<std::size_t>(got);
        }
        if (got == 0 && into.size() > 0) {
            error = boost::asio::error::eof;
        } else if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            error = boost::system::error_code(errno, boost::system::system_category());
        }
        return 0;
    }
    void cancel_waits() {
        boost::system::error_code ignored;
        socket().cancel(ignored);
    }

    void shutdown_send() {
        boost::system::error_code ignored;
        socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    }
    void close() {
        boost::system::error_code ignored;
        socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
    }

private:
    boost::asio::ip::tcp::socket& socket() { return stream_.socket(); }

    boost::beast::tcp_stream stream_;
};

}  // namespace tovarlen::http_server
