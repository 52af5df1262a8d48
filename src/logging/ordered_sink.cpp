/*
 * Callers and one writer thread meet in per-thread buffers: a caller appends to its own under that
 * buffer's mutex and raises `batch_waiting_`, and run() has write_through() swap the buffers out,
 * merge them and write. `mutex_` guards the loop's flags and `written_through_`, `threads_mutex_`
 * the list of buffers. append() takes `mutex_` while its buffer is locked, so code that holds
 * `mutex_` must not lock a buffer; run() lets go of it before gathering.
 */
#include "logging/ordered_sink.hpp"

#include <algorithm>
#include <utility>

#include "logging/lost_lines.hpp"

namespace tovarlen::logging {

// Owned jointly by the thread's slot and the sink's list, so the last lines of an ended thread
// outlive it and a slot may outlive its sink.
struct OrderedSink::ThreadLines {
    std::mutex mutex;
    Batch filling;              // under `mutex`
    std::uint64_t dropped = 0;  // under `mutex`
    bool thread_ended = false;  // under `mutex`: nothing more will be appended
    Batch gathered;             // the writer's
};

namespace {

// What a batch keeps of its memory when it is emptied: a burst's larger buffers are given back.
constexpr std::size_t kKeptBytes = 64 * 1024;

// Starts at 1 because a slot's 0 means that the thread has no buffer yet.
std::atomic<std::uint64_t> next_sink_id{1};

// The calling thread's buffer in a sink, ended with the thread.
struct ThreadSlot {
    std::uint64_t sink_id = 0;
    std::shared_ptr<OrderedSink::ThreadLines> lines;

    void end() {
        if (lines) {
            std::lock_guard hold(lines->mutex);
            lines->thread_ended = true;
        }
    }
    ~ThreadSlot() { end(); }
};

thread_local ThreadSlot this_thread_slot;

}  // namespace

void OrderedSink::Batch::clear() {
    if (bytes.capacity() > kKeptBytes) {
        std::string().swap(bytes);
        std::vector<Stamp>().swap(stamps);
        return;
    }
    bytes.clear();
    stamps.clear();
}

OrderedSink::OrderedSink(std::unique_ptr<Sink> target, Clock clock, std::function<void(std::uint64_t)> on_dropped,
                         ThreadLineLimits limits)
    : target_(std::move(target)),
      clock_(std::move(clock)),
      on_dropped_(std::move(on_dropped)),
      limits_(limits),
      id_(next_sink_id.fetch_add(1)),
      writer_([this] { run(); }) {}

OrderedSink::~OrderedSink() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so the writer cannot miss it between testing its condition and
        // going to sleep.
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
}

OrderedSink::ThreadLines& OrderedSink::this_thread_lines() {
    ThreadSlot& slot = this_thread_slot;
    // Compared by id and not by address, which a later sink could reuse. A thread has one slot, so
    // going back to an earlier sink makes a new buffer there.
    if (slot.sink_id != id_) {
        slot.end();  // another sink's, drained by its writer
        slot.lines = std::make_shared<ThreadLines>();
        slot.sink_id = id_;
        std::lock_guard lock(threads_mutex_);
        threads_.push_back(slot.lines);
    }
    return *slot.lines;
}

void OrderedSink::write_stamped(const Clock& clock, const std::function<std::string(TimePoint)>& line_at) {
    ThreadLines& lines = this_thread_lines();
    std::unique_lock hold(lines.mutex);
    // The clock is read with the buffer locked, so a gathering that read a later time finds this
    // line once it gets the lock. Stamped outside, a line of time 10 could be appended after a
    // gathering through 12 had passed, and come out behind a line of time 11.
    const TimePoint now = clock();
    append(lines, line_at(now), now);
}

void OrderedSink::write(std::string_view line, TimePoint time) {
    ThreadLines& lines = this_thread_lines();
    std::unique_lock hold(lines.mutex);
    append(lines, line, time);
}

void OrderedSink::append(ThreadLines& lines, std::string_view line, TimePoint time) {
    Batch& batch = lines.filling;
    // Counts only what the writer has not swapped out yet; a line that does not fit is dropped
    // whole.
    if (batch.stamps.size() >= limits_.lines || batch.bytes.size() + line.size() > limits_.bytes) {
        ++lines.dropped;
        count_lost_lines(1);
        return;
    }
    batch.bytes.append(line);
    // The end offset alone marks a line: "ab\n" and "c\n" get ends 3 and 5, and the second is read
    // back as bytes 3 to 5.
    batch.stamps.push_back({time, batch.bytes.size()});
    // Only the append that turns the flag from false to true wakes the writer; the others of the
    // batch skip `mutex_`.
    if (!batch_waiting_.exchange(true, std::memory_order_acq_rel)) {
        std::lock_guard lock(mutex_);
        wake_.notify_one();
    }
}

void OrderedSink::flush() {
    std::unique_lock lock(mutex_);
    // Lines already stamped have a time up to this one, so a round that has written through it
    // covers them.
    const TimePoint asked_at = clock_();
    flush_asked_ = true;
    wake_.notify_one();
    round_done_.wait(lock, [&] { return written_through_ >= asked_at; });
}

void OrderedSink::run() {
    std::unique_lock lock(mutex_);
    const auto hurried = [&] { return stopping_ || flush_asked_; };
    for (;;) {
        // Lines held back from the last round need another one even if nobody logs again, so the
        // wait for a new batch is skipped.
        if (held_.stamps.empty()) {
            wake_.wait(lock, [&] { return hurried() || batch_waiting_.load(std::memory_order_acquire); });
        }
        if (!hurried()) {
            wake_.wait_for(lock, kBatchWindow, hurried);  // the batch's first line waits for others
        }
        const bool stopping = stopping_;
        // Cleared before the clock is read: a flush asked for during the round sets it again and
        // gets a round of its own.
        flush_asked_ = false;
        lock.unlock();
        // Lowered before the buffers are taken, so a line that arrives behind the gathering raises
        // it again. Lowered afterwards, it could wipe out that line's wake-up.
        batch_waiting_.store(false, std::memory_order_release);
        // The last round has no upper bound, so it holds nothing back.
        const TimePoint through = stopping ? TimePoint::max() : clock_();
        write_through(through);
        lock.lock();
        written_through_ = through;
        round_done_.notify_all();
        if (stopping) {
            return;
        }
    }
}

void OrderedSink::write_through(TimePoint through) {
    std::uint64_t dropped = 0;
    gathering_.clear();
    {
        std::lock_guard lock(threads_mutex_);
        for (auto it = threads_.begin(); it != threads_.end();) {
            const std::shared_ptr<ThreadLines>& lines = *it;
            bool ended = false;
            {
                std::lock_guard hold(lines->mutex);
                // The swap keeps the lock short: the caller goes on with an empty batch while the
                // writer reads the full one unlocked.
                std::swap(lines->filling, lines->gathered);  // `gathered` was emptied last time
                dropped += std::exchange(lines->dropped, 0);
                ended = lines->thread_ended;
            }
            gathering_.push_back(lines);
            // The end mark was read under the same lock as the swap, so no line can follow;
            // `gathering_` keeps the buffer alive until its lines are written.
            it = ended ? threads_.erase(it) : it + 1;
        }
    }
    lines_.clear();
    const auto add = [this](const Batch& batch) {
        std::size_t begin = 0;
        for (const Stamp& stamp : batch.stamps) {
            lines_.push_back({stamp.time, std::string_view(batch.bytes).substr(begin, stamp.end - begin)});
            begin = stamp.end;
        }
    };
    // `lines_` only views the batches' bytes, so `held_` and each `gathered` stay untouched until
    // the writing is over. Held lines go in first and so win ties in the stable sort.
    add(held_);
    for (const auto& lines : gathering_) {
        add(lines->gathered);
    }
    // Each source is in order already; the sort interleaves them.
    std::stable_sort(lines_.begin(), lines_.end(), [](const Line& a, const Line& b) { return a.time < b.time; });
    for (const Line& line : lines_) {
        if (line.time <= through) {
            target_->write(line.text, line.time);
        } else {
            next_held_.bytes.append(line.text);
            next_held_.stamps.push_back({line.time, next_held_.bytes.size()});
        }
    }
    if (!lines_.empty()) {
        target_->flush();
    }
    std::swap(held_, next_held_);
    next_held_.clear();
    for (const auto& lines : gathering_) {
        lines->gathered.clear();
    }
    // Told only after a batch the output took whole: told sooner, the line itself would be lost.
    const std::uint64_t target_lost = target_->lines_lost();
    // Compared before `target_lost_seen_` moves on. With 3 lines dropped here and 2 lost by the
    // output, nothing is told this round; the next batch without a new loss reports 5.
    const bool all_taken = !lines_.empty() && target_lost == target_lost_seen_;
    unreported_drops_ += dropped + (target_lost - target_lost_seen_);
    target_lost_seen_ = target_lost;
    if (all_taken && unreported_drops_ > 0 && on_dropped_) {
        on_dropped_(std::exchange(unreported_drops_, 0));
    }
}

}  // namespace tovarlen::logging
