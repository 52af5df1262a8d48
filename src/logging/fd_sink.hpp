#pragma once

#include <mutex>

#include "logging/sink.hpp"

namespace tovarlen::logging {

// Writes each line straight to a file descriptor (standard output in the server) with no user-space
// buffer, so lines are visible at once and none are lost when a signal ends the process.
class FdSink final : public Sink {
public:
    explicit FdSink(int fd) : fd_(fd) {}

    bool shows_thread() const noexcept override { return true; }
    void write(std::string line, TimePoint time) override;
    void flush() override {}

private:
    int fd_;
    std::mutex mutex_;  // a short write is finished before another line starts
};

}  // namespace tovarlen::logging
