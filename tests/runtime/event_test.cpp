#include "runtime/event.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace tovarlen::runtime {
namespace {

namespace asio = boost::asio;

// Waits twice, recording what each wait gave.
asio::awaitable<void> wait_twice(Event& event, std::vector<boost::system::error_code>& results) {
    co_await asio::this_coro::throw_if_cancelled(false);
    results.push_back(co_await event.wait());
    results.push_back(co_await event.wait());
}

TEST(Event, ANotifyBeforeTheWaitIsKept) {
    asio::io_context io;
    Event event(io.get_executor());
    std::vector<boost::system::error_code> results;
    event.notify();
    event.notify();  // two notifies before a wait count as one
    asio::co_spawn(io, wait_twice(event, results), asio::detached);
    io.run_for(std::chrono::milliseconds(50));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0]);
}

TEST(Event, CancellationEndsTheWaitUnderWay) {
    asio::io_context io;
    Event event(io.get_executor());
    asio::cancellation_signal cancel;
    std::vector<boost::system::error_code> results;
    asio::co_spawn(io, wait_twice(event, results), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    io.poll();
    cancel.emit(asio::cancellation_type::terminal);
    io.run_for(std::chrono::seconds(1));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[0]);  // an error: the channel's own cancellation code
    EXPECT_TRUE(results[1]);
}

// A cancellation that comes after a notify completed the wait, before the waiter resumed, must
// not be lost: the next wait ends with it instead of sleeping until the next notify.
TEST(Event, CancellationBetweenANotifyAndTheResumptionEndsTheNextWait) {
    asio::io_context io;
    Event event(io.get_executor());
    asio::cancellation_signal cancel;
    std::vector<boost::system::error_code> results;
    asio::co_spawn(io, wait_twice(event, results), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    io.poll();  // waiting
    asio::post(io, [&] {
        event.notify();  // completes the wait; the waiter's resumption is queued behind this
        cancel.emit(asio::cancellation_type::terminal);
    });
    io.run_for(std::chrono::seconds(1));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(results[0]);
    EXPECT_TRUE(results[1]);
}

}  // namespace
}  // namespace tovarlen::runtime
