#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "logging/sink.hpp"

namespace tovarlen::logging {

// Standard output, written by the log writer's thread alone: lines gather until flush(), which
// writes them in as few writes as the output takes. An output that takes nothing for the stall
// limit (a pipe nobody reads, a paused terminal) loses what is waiting, counted as lost lines, so
// that the writer and a flush at exit never hang on it; one that has gone for good (EPIPE) loses
// every later line.
class FdSink final : public Sink {
public:
    // What waits for the next flush before it is written at once.
    static constexpr std::size_t kMaxPending = 1024 * 1024;

    explicit FdSink(int fd, std::chrono::milliseconds stall_limit = std::chrono::seconds(1));
    ~FdSink() override;
    FdSink(const FdSink&) = delete;
    FdSink& operator=(const FdSink&) = delete;

    bool shows_thread() const noexcept override { return true; }
    void write(std::string_view line, TimePoint time) override;
    void flush() override;
    std::uint64_t lines_lost() const noexcept override { return lost_; }

private:
    enum class Kind { Blocking, NonBlocking, Socket };

    // Writes a prefix of `bytes` without waiting: how much went out, or -1 with errno set.
    ssize_t write_some(const char* bytes, std::size_t size) const;
    // Waits until the output takes bytes again, at most `limit`; false when it did not.
    bool wait_writable(std::chrono::milliseconds limit) const;
    void lose(std::uint64_t lines);

    std::chrono::milliseconds stall_limit_;
    int write_fd_;  // fd_, or a description of our own with O_NONBLOCK set
    Kind kind_;
    bool owns_write_fd_;
    bool closed_ = false;  // the reader went away: nothing more is written
    std::string pending_;
    std::uint64_t lost_ = 0;
};

}  // namespace tovarlen::logging
