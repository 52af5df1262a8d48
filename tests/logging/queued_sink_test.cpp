#include "logging/queued_sink.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "recording_sink.hpp"

namespace tovarlen::logging {
namespace {

TimePoint at_second(int s) {
    return TimePoint{std::chrono::seconds{s}};
}

TEST(QueuedSink, DropsNewLinesWhenFullWithoutWaiting) {
    auto recording = std::make_shared<Recording>();
    recording->gate_open = false;
    QueuedSink sink(std::make_unique<RecordingSink>(recording, false), 3);
    sink.write("held\n", at_second(0));
    recording->wait_until_writing();  // the writer holds "held"; the queue is empty again

    for (const std::string line : {"a\n", "b\n", "c\n", "dropped 1\n", "dropped 2\n"}) {
        sink.write(line, at_second(1));  // would hang here if a full queue made callers wait
    }
    recording->open_gate();
    sink.flush();

    std::lock_guard lock(recording->mutex);
    EXPECT_EQ(recording->lines, (std::vector<std::string>{"held\n", "a\n", "b\n", "c\n"}));
}

TEST(QueuedSink, FlushReturnsAfterEverythingQueuedIsWritten) {
    auto recording = std::make_shared<Recording>();
    QueuedSink sink(std::make_unique<RecordingSink>(recording, false), 10'000);
    std::vector<std::string> expected;
    for (int i = 0; i < 2000; ++i) {
        expected.push_back(std::to_string(i) + "\n");
        sink.write(expected.back(), at_second(i));
    }
    sink.flush();

    std::lock_guard lock(recording->mutex);
    EXPECT_EQ(recording->lines, expected);
    EXPECT_EQ(recording->times.back(), at_second(1999));
    EXPECT_GE(recording->flushes, 1);
}

TEST(QueuedSink, StoppingWritesEverythingQueued) {
    auto recording = std::make_shared<Recording>();
    recording->gate_open = false;
    auto sink = std::make_unique<QueuedSink>(std::make_unique<RecordingSink>(recording, false));
    sink->write("held\n", at_second(0));
    recording->wait_until_writing();
    std::vector<std::string> expected{"held\n"};
    for (int i = 0; i < 100; ++i) {
        expected.push_back(std::to_string(i) + "\n");
        sink->write(expected.back(), at_second(i));
    }

    std::thread stopper([&] { sink.reset(); });
    recording->open_gate();
    stopper.join();

    std::lock_guard lock(recording->mutex);
    EXPECT_EQ(recording->lines, expected);
}

}  // namespace
}  // namespace tovarlen::logging
