#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/sink.hpp"

namespace tovarlen::logging {

// Hands lines to one background thread that writes them to `target`, so callers never wait for
// the disk. The queue is bounded: when it is full, new lines are dropped rather than waited for.
// Safe to call from many threads.
class QueuedSink final : public Sink {
public:
    static constexpr std::size_t kDefaultCapacity = 128'000;

    explicit QueuedSink(std::unique_ptr<Sink> target, std::size_t capacity = kDefaultCapacity);
    // Writes out what is queued, then stops the writer thread.
    ~QueuedSink() override;

    QueuedSink(const QueuedSink&) = delete;
    QueuedSink& operator=(const QueuedSink&) = delete;

    bool shows_thread() const noexcept override { return target_->shows_thread(); }
    void write(std::string line, TimePoint time) override;
    void flush() override;

private:
    struct Entry {
        std::string line;
        TimePoint time;
    };

    void run();

    std::unique_ptr<Sink> target_;
    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable batch_written_;
    std::vector<Entry> queue_;
    std::uint64_t accepted_ = 0;  // lines ever queued; flush waits until `written_` catches up
    std::uint64_t written_ = 0;
    bool stopping_ = false;
    std::thread writer_;  // last, so it starts after everything it uses exists
};

}  // namespace tovarlen::logging
