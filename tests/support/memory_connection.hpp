#pragma once

// A client connection over memory, for session tests and fuzzers: the given bytes are what the
// client sent before it stopped sending; what the session writes is kept. It has the shape of
// http_server::TcpConnection without its time limits.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tovarlen::testing {

class MemoryConnection {
public:
    MemoryConnection(boost::asio::io_context& io, std::string_view input)
        : stream_(io), peer_(std::make_shared<boost::beast::test::stream>(io)), hang_up_(io) {
        stream_.connect(*peer_);
        stream_.append(input);
        stream_.close_remote();  // the client sends nothing more, but takes what is written
    }

    boost::beast::test::stream& stream() noexcept { return stream_; }
    // Where everything the session writes arrives; it stays readable after the connection is gone.
    std::shared_ptr<const boost::beast::test::stream> output() const { return peer_; }
    boost::asio::any_io_executor get_executor() { return stream_.get_executor(); }

    void set_time_limit(std::chrono::milliseconds) {}

    // A memory client never hangs up early; the wait ends when it is cancelled.
    template <class Handler>
    void on_readable(Handler&& handler) {
        hang_up_.expires_at(boost::asio::steady_timer::time_point::max());
        hang_up_.async_wait(std::forward<Handler>(handler));
    }
    std::size_t read_arrived(boost::asio::mutable_buffer, boost::system::error_code&) { return 0; }
    void cancel_waits() { hang_up_.cancel(); }

    void shutdown_send() {}
    void close() { stream_.close(); }

private:
    boost::beast::test::stream stream_;
    std::shared_ptr<boost::beast::test::stream> peer_;  // receives what the session writes
    boost::asio::steady_timer hang_up_;
};

}  // namespace tovarlen::testing
