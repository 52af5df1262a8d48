#include "logging/ordered_sink.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "recording_sink.hpp"

namespace tovarlen::logging {
namespace {

// A clock that moves on by a microsecond at every reading: every stamp differs, and the order of
// the stamps is the order in which the events took them.
Clock counting_clock() {
    auto ticks = std::make_shared<std::atomic<std::int64_t>>(0);
    return [ticks] { return TimePoint{std::chrono::microseconds{ticks->fetch_add(1) + 1}}; };
}

std::string line_of(TimePoint time) {
    return std::to_string(time.time_since_epoch().count()) + "\n";
}

// Threads that log at once, the writer gathering all the while: the output holds every line, in the
// order of their stamps, whatever the interleaving.
TEST(OrderedSink, LinesOfManyThreadsComeOutInStampOrder) {
    auto recording = std::make_shared<Recording>();
    const Clock clock = counting_clock();
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 5000;
    {
        OrderedSink sink(std::make_unique<RecordingSink>(recording, false), clock);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kLinesEach; ++i) {
                    sink.write_stamped(clock, line_of);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        sink.flush();
        std::lock_guard lock(recording->mutex);
        ASSERT_EQ(recording->lines.size(), static_cast<std::size_t>(kThreads * kLinesEach));
        EXPECT_TRUE(std::is_sorted(recording->times.begin(), recording->times.end()));
        for (std::size_t i = 0; i < recording->lines.size(); ++i) {
            ASSERT_EQ(recording->lines[i], line_of(recording->times[i]));
        }
        EXPECT_GE(recording->flushes, 1);
    }
}

// While the output does not take lines, a thread's buffer fills and later lines are dropped without
// the caller waiting; once everything goes out again, the drop is told once with its count.
TEST(OrderedSink, AFullBufferDropsLinesAndTellsHowManyOnceTheOutputTakesThemAgain) {
    auto recording = std::make_shared<Recording>();
    recording->gate_open = false;
    const Clock clock = counting_clock();
    std::atomic<std::uint64_t> told{0};
    std::atomic<int> tellings{0};
    OrderedSink sink(std::make_unique<RecordingSink>(recording, false), clock,
                     [&](std::uint64_t dropped) {
                         told += dropped;
                         ++tellings;
                     },
                     {3, 1024});
    sink.write_stamped(clock, line_of);
    recording->wait_until_writing();  // the writer holds the first line at the closed gate
    for (int i = 0; i < 5; ++i) {
        sink.write_stamped(clock, line_of);  // would hang here if a full buffer made callers wait
    }
    recording->open_gate();
    sink.flush();
    sink.write_stamped(clock, line_of);
    sink.flush();
    EXPECT_EQ(told.load(), 2u);
    EXPECT_EQ(tellings.load(), 1);
    std::lock_guard lock(recording->mutex);
    EXPECT_EQ(recording->lines.size(), 5u);
}

// Lines stamped elsewhere keep their time for the daily file, and stopping writes out all that waits.
TEST(OrderedSink, StoppingWritesOutEverythingWaiting) {
    auto recording = std::make_shared<Recording>();
    recording->gate_open = false;
    auto sink = std::make_unique<OrderedSink>(std::make_unique<RecordingSink>(recording, false),
                                              [] { return TimePoint{std::chrono::seconds{1000}}; });
    sink->write("held\n", TimePoint{std::chrono::seconds{1}});
    recording->wait_until_writing();
    std::vector<std::string> expected{"held\n"};
    for (int i = 2; i < 100; ++i) {
        expected.push_back(std::to_string(i) + "\n");
        sink->write(expected.back(), TimePoint{std::chrono::seconds{i}});
    }
    std::thread stopper([&] { sink.reset(); });
    recording->open_gate();
    stopper.join();
    std::lock_guard lock(recording->mutex);
    EXPECT_EQ(recording->lines, expected);
    EXPECT_EQ(recording->times.back(), TimePoint{std::chrono::seconds{99}});
}

}  // namespace
}  // namespace tovarlen::logging
