/*
 * Moves lines through a bounded queue to one writer thread, which swaps the whole queue out and
 * writes it unlocked. `accepted_` and `written_` count lines under the mutex, and flush() compares
 * them.
 */
#include "logging/queued_sink.hpp"

#include "logging/lost_lines.hpp"

namespace tovarlen::logging {

QueuedSink::QueuedSink(std::unique_ptr<Sink> target, std::size_t capacity)
    : target_(std::move(target)), capacity_(capacity), writer_([this] { run(); }) {}

QueuedSink::~QueuedSink() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_one();
    writer_.join();
}

void QueuedSink::write(std::string line, TimePoint time) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || queue_.size() >= capacity_) {
            count_lost_lines(1);
            return;
        }
        queue_.push_back(Entry{std::move(line), time});
        ++accepted_;
    }
    work_ready_.notify_one();
}

void QueuedSink::flush() {
    std::unique_lock lock(mutex_);
    // Fixed at the call, so later lines do not prolong the wait: with 10 accepted and 7 written it
    // ends once `written_` reaches 10.
    const std::uint64_t target = accepted_;
    batch_written_.wait(lock, [&] { return written_ >= target; });
}

void QueuedSink::run() {
    std::vector<Entry> batch;
    std::unique_lock lock(mutex_);
    while (true) {
        work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
            return;  // stopping, and nothing is left to write
        }
        // Leaves an empty queue behind, so the capacity limits only lines the writer has not taken
        // yet.
        batch.swap(queue_);
        lock.unlock();
        for (Entry& entry : batch) {
            target_->write(std::move(entry.line), entry.time);
        }
        target_->flush();
        lock.lock();
        // Counted after the target's flush, so a waiting flush() cannot return before it.
        written_ += batch.size();
        batch.clear();
        batch_written_.notify_all();
    }
}

}  // namespace tovarlen::logging
