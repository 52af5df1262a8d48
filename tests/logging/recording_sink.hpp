#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/sink.hpp"

namespace tovarlen::logging {

// What a RecordingSink saw; shared with the test because the sink itself is owned by the code under test.
struct Recording {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::vector<TimePoint> times;
    int flushes = 0;
    bool gate_open = true;  // while closed, write() waits inside the sink
    bool writing = false;   // a write is waiting at the closed gate

    void open_gate() {
        std::lock_guard lock(mutex);
        gate_open = true;
        changed.notify_all();
    }
    void wait_until_writing() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return writing; });
    }
};

class RecordingSink final : public Sink {
public:
    RecordingSink(std::shared_ptr<Recording> recording, bool shows_thread)
        : recording_(std::move(recording)), shows_thread_(shows_thread) {}

    bool shows_thread() const noexcept override { return shows_thread_; }

    void write(std::string_view line, TimePoint time) override {
        std::unique_lock lock(recording_->mutex);
        recording_->writing = true;
        recording_->changed.notify_all();
        recording_->changed.wait(lock, [&] { return recording_->gate_open; });
        recording_->writing = false;
        recording_->lines.emplace_back(line);
        recording_->times.push_back(time);
    }

    void flush() override {
        std::lock_guard lock(recording_->mutex);
        ++recording_->flushes;
    }

private:
    std::shared_ptr<Recording> recording_;
    bool shows_thread_;
};

}  // namespace tovarlen::logging
