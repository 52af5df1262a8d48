/*
 * Numbers finished requests from 1, keeps the latest in a ring and copies them out to a limited
 * number of viewers.
 */
#include "dashboard/live_feed.hpp"

#include <algorithm>

namespace tovarlen::dashboard {

void LiveFeed::request_finished(const LedgerEntry& entry) {
    std::string line;
    append_ledger_line(line, entry);
    line.pop_back();  // its newline
    {
        const std::lock_guard lock(mutex_);
        ++newest_;
        ring_[newest_ % kKeptRequests].swap(line);
    }
    // The line it replaced is freed here, outside the lock.
}

std::optional<LiveFeed::Seat> LiveFeed::take_seat() {
    std::size_t viewers = viewers_.load(std::memory_order_relaxed);
    // A failed exchange reloads the count, so the limit is tested again before each try.
    do {
        if (viewers >= kMaxViewers) {
            return std::nullopt;
        }
    } while (!viewers_.compare_exchange_weak(viewers, viewers + 1, std::memory_order_relaxed));
    return Seat(*this);
}

LiveFeed::Read LiveFeed::append_from(std::optional<std::uint64_t> after, std::string& out) const {
    const std::lock_guard lock(mutex_);
    Read read{.newest = newest_};
    // With 250 lines added, 51 is the oldest kept; a reader who stopped at 10 resumes there, and
    // one at 250 gets nothing.
    const std::uint64_t oldest_kept = newest_ >= kKeptRequests ? newest_ - kKeptRequests + 1 : 1;
    for (std::uint64_t n = std::max(after.value_or(0) + 1, oldest_kept); n <= newest_; ++n) {
        if (read.lines > 0) {
            out += ',';
        }
        out += ring_[n % kKeptRequests];
        ++read.lines;
    }
    return read;
}

}  // namespace tovarlen::dashboard
