#pragma once

// A wake-up call between two parts of one worker: one coroutine waits, another part calls
// notify(). A notify while nobody waits is kept, so the next wait returns at once. Not
// thread-safe, by design: everything that uses it runs on its worker's one thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovarlen::runtime {

class Event {
public:
    explicit Event(const boost::asio::any_io_executor& executor) : channel_(executor, 1) {}

    // Completes after a notify; with an error when the waiting coroutine is cancelled, also when
    // the cancellation came while it was not waiting (between a notify and its resumption), which
    // the receive itself would never see.
    boost::asio::awaitable<boost::system::error_code> wait() {
        const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
            co_return boost::asio::error::operation_aborted;
        }
        auto [error] = co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return error;
    }

    void notify() { channel_.try_send(boost::system::error_code()); }

private:
    boost::asio::experimental::channel<void(boost::system::error_code)> channel_;
};

}  // namespace tovarlen::runtime
