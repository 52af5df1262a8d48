#pragma once

// The finished requests the dashboard's viewers are shown: the last ones kept in a ring, as their
// ledger lines, only while at least one viewer watches; nothing is kept or formatted otherwise.
// Workers add lines and viewers read them, each under the ring's lock for a copy's time only.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "ledger/ledger_entry.hpp"

namespace tovarlen::dashboard {

class LiveFeed {
public:
    static constexpr std::size_t kKeptRequests = 200;
    static constexpr std::size_t kMaxViewers = 8;

    // The server stops: every viewer's feed ends at its next look (a feed never ends by itself,
    // and would hold the stop for its whole grace).
    void close() noexcept { closed_.store(true, std::memory_order_relaxed); }
    bool closed() const noexcept { return closed_.load(std::memory_order_relaxed); }

    // Whether a finished request is to be added.
    bool watched() const noexcept { return viewers_.load(std::memory_order_relaxed) > 0; }
    void request_finished(const LedgerEntry& entry);

    // A viewer's place, given back when it is destroyed.
    class Seat {
    public:
        explicit Seat(LiveFeed& feed) : feed_(&feed) {}
        Seat(Seat&& other) noexcept : feed_(std::exchange(other.feed_, nullptr)) {}
        Seat& operator=(Seat&&) = delete;
        ~Seat() {
            if (feed_ != nullptr) {
                feed_->viewers_.fetch_sub(1, std::memory_order_relaxed);
            }
        }

    private:
        LiveFeed* feed_;
    };
    // None when kMaxViewers watch already.
    std::optional<Seat> take_seat();

    // Lines appended to `out` as JSON array elements separated by commas, oldest first.
    struct Read {
        std::uint64_t newest = 0;  // the number of the newest line added so far (the first is 1)
        std::size_t lines = 0;     // appended
    };
    // Every line kept.
    Read append_kept(std::string& out) const { return append_from(std::nullopt, out); }
    // The lines kept after the one numbered `after` (those older than the kept ones are gone).
    Read append_after(std::uint64_t after, std::string& out) const { return append_from(after, out); }

private:
    Read append_from(std::optional<std::uint64_t> after, std::string& out) const;

    std::atomic<std::size_t> viewers_{0};
    std::atomic<bool> closed_{false};
    mutable std::mutex mutex_;
    std::array<std::string, kKeptRequests> ring_;  // line n at n % kKeptRequests
    std::uint64_t newest_ = 0;
};

}  // namespace tovarlen::dashboard
