#pragma once

// A client connection over memory for the session fuzzers: what the fuzzer gives is what the
// client sent, then the client closes; what the session writes is taken and dropped. It has the
// shape of http_server::TcpConnection without its time limits.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

namespace tovarlen::fuzz {

class MemoryConnection {
public:
    MemoryConnection(boost::asio::io_context& io, std::string_view input)
        : stream_(io), peer_(std::make_unique<boost::beast::test::stream>(io)), hang_up_(io) {
        stream_.connect(*peer_);
        stream_.append(input);
        stream_.close_remote();  // the client sends nothing more, but takes what is written
    }

    boost::beast::test::stream& stream() noexcept { return stream_; }
    boost::asio::any_io_executor get_executor() { return stream_.get_executor(); }

    void set_time_limit(std::chrono::milliseconds) {}

    // A memory client never hangs up early; the wait ends when it is cancelled.
    template <class Handler>
    void on_readable(Handler&& handler) {
        hang_up_.expires_at(boost::asio::steady_timer::time_point::max());
        hang_up_.async_wait(std::forward<Handler>(handler));
    }
    bool client_gone() { return false; }
    void cancel_waits() { hang_up_.cancel(); }

    void shutdown_send() {}
    void close() { stream_.close(); }

private:
    boost::beast::test::stream stream_;
    std::unique_ptr<boost::beast::test::stream> peer_;  // receives what the session writes
    boost::asio::steady_timer hang_up_;
};

}  // namespace tovarlen::fuzz
