#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/sink.hpp"

namespace tovarlen::logging {

// The process's one log writer. Each thread stamps its lines while it holds a buffer of its own
// and leaves them there; one background thread gathers every buffer a few milliseconds after the
// first line of a batch, merges the lines by their time stamps and hands them to the output in
// that order, flushing it once per batch. So the lines of different workers read in the order
// their events happened, a burst costs one write, and no caller ever waits for the output.
//
// Order is exact, not a guess within a window: a gathering first reads the clock, then takes each
// buffer; a line stamped after that reading is held back for the next gathering, and a line not yet
// gathered can only be stamped after it. Each thread's buffer is bounded; past it, lines are
// dropped and counted as lost.
// What one thread may leave waiting for the log writer.
struct ThreadLineLimits {
    std::size_t lines = 128'000;
    std::size_t bytes = 16 * 1024 * 1024;
};

class OrderedSink final : public Sink {
public:
    // How long the first line of a batch waits for others.
    static constexpr auto kBatchWindow = std::chrono::milliseconds(5);

    // `clock` must be the one lines are stamped with (see write_stamped). `on_dropped` is told on
    // the writer's thread how many lines were dropped (here, or lost by the output) once the
    // output takes everything again.
    OrderedSink(std::unique_ptr<Sink> target, Clock clock, std::function<void(std::uint64_t)> on_dropped = {},
                ThreadLineLimits limits = {});
    // Writes out every line held, then stops the writer.
    ~OrderedSink() override;
    OrderedSink(const OrderedSink&) = delete;
    OrderedSink& operator=(const OrderedSink&) = delete;

    bool shows_thread() const noexcept override { return target_->shows_thread(); }
    void write_stamped(const Clock& clock, const std::function<std::string(TimePoint)>& line_at) override;
    // A line stamped elsewhere: ordered by `time` with the others.
    void write(std::string_view line, TimePoint time) override;
    // Returns once every line written before the call is in the output.
    void flush() override;

    struct Stamp {
        TimePoint time;
        std::size_t end;  // of the line in its batch's bytes
    };
    // Lines in stamp order within one thread.
    struct Batch {
        std::string bytes;
        std::vector<Stamp> stamps;
        void clear();
    };

    // One thread's buffer (see the .cpp).
    struct ThreadLines;

private:

    ThreadLines& this_thread_lines();
    // Appends a line stamped `time`, made while `lines` is held; wakes the writer for a batch's first.
    void append(ThreadLines& lines, std::string_view line, TimePoint time);
    void run();
    // Gathers every buffer, writes the lines stamped up to `through` in order, holds the rest.
    void write_through(TimePoint through);

    std::unique_ptr<Sink> target_;
    Clock clock_;
    std::function<void(std::uint64_t)> on_dropped_;
    const ThreadLineLimits limits_;
    const std::uint64_t id_;

    std::mutex threads_mutex_;
    std::vector<std::shared_ptr<ThreadLines>> threads_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable round_done_;
    std::atomic<bool> batch_waiting_{false};
    bool flush_asked_ = false;
    bool stopping_ = false;
    TimePoint written_through_{TimePoint::min()};

    // The writer's own: lines gathered but stamped after the gathering began, written with the
    // next; and what each gathering reuses.
    Batch held_;
    Batch next_held_;
    std::uint64_t unreported_drops_ = 0;
    std::uint64_t target_lost_seen_ = 0;
    std::vector<std::shared_ptr<ThreadLines>> gathering_;
    struct Line {
        TimePoint time;
        std::string_view text;
    };
    std::vector<Line> lines_;
    std::thread writer_;  // last, so that it starts after everything it uses exists
};

}  // namespace tovarlen::logging
