#pragma once

#include <mutex>

#include "logging/sink.hpp"

namespace tovarlen::logging {

// Standard output. A thread that asked for batches appends its lines to a bounded buffer of its
// own and writes it with one non-blocking write per batch: it never waits for the output, and
// lines past the bound are dropped and counted. Other threads (start-up) write each line straight
// through, whole, with no user-space buffer.
class FdSink final : public Sink {
public:
    // What one thread's batch may hold before lines are dropped.
    static constexpr std::size_t kBatchCapacity = 1024 * 1024;
    // What a written batch keeps for the next: a burst's larger buffer is given back.
    static constexpr std::size_t kKeptBatchCapacity = 64 * 1024;

    explicit FdSink(int fd);
    ~FdSink() override;

    bool shows_thread() const noexcept override { return true; }
    void write(std::string line, TimePoint time) override;
    void flush() override;
    void batch_this_thread(std::function<void()> schedule_flush) override;
    BatchFlush flush_batch() override;

private:
    enum class Kind { Blocking, NonBlocking, Socket };

    // Writes a prefix of `bytes` without waiting: how much went out, or -1 with errno set.
    ssize_t write_some(const char* bytes, std::size_t size) const;

    int fd_;
    int batch_fd_;  // fd_, or a description of our own with O_NONBLOCK set
    Kind batch_kind_;
    bool owns_batch_fd_;
    std::mutex mutex_;  // a short write is finished before another line starts
};

}  // namespace tovarlen::logging
