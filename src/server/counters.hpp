#pragma once

// The request counter, the statistics and the metrics, kept in one shard per worker: each worker
// adds to its own shard under its own lock (never waited for by the other workers), and a report
// takes every shard's lock at once and sums them, so it never shows half of an update.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "server/metrics.hpp"
#include "server/stats.hpp"

namespace tovarlen {

class Counters {
public:
    // One worker's share; aligned so that two workers' shards never share a cache line.
    class alignas(64) Shard {
    public:
        // A request reached the chat handler.
        void count_request() {
            std::lock_guard lock(mutex_);
            ++requests_processed_;
        }
        // Runs `update` on the statistics, as one whole update.
        template <class Update>
        void update(Update&& update) {
            std::lock_guard lock(mutex_);
            update(stats_);
        }
        // Runs `update` on the metrics.
        template <class Update>
        void measure(Update&& update) {
            std::lock_guard lock(mutex_);
            update(metrics_);
        }

    private:
        friend class Counters;
        mutable std::mutex mutex_;
        std::uint64_t requests_processed_ = 0;
        Stats stats_;
        Metrics metrics_;
    };

    explicit Counters(std::size_t shards);

    Shard& shard(std::size_t index) { return *shards_.at(index); }
    std::size_t shards() const noexcept { return shards_.size(); }

    // The "/stats" body from the sum of all shards.
    std::string report(const Config& config) const;
    // The "/metrics" body from the sum of all shards.
    std::string metrics() const;

private:
    // Holds every shard's lock (always taken in the same order, so no two readers deadlock).
    std::vector<std::unique_lock<std::mutex>> lock_all() const;

    std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace tovarlen
