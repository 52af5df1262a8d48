#pragma once

// The request counter, the statistics and the metrics, kept in one share per worker (Accounting)
// and summed for a report.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "accounting/accounting.hpp"
#include "config/config.hpp"

namespace tovarlen {

class Counters {
public:
    Counters(std::size_t shards, PriceList prices);
    Counters(const Counters&) = delete;
    Counters& operator=(const Counters&) = delete;

    Accounting& shard(std::size_t index) { return *shards_.at(index); }
    const PriceList& prices() const noexcept { return prices_; }
    std::size_t shards() const noexcept { return shards_.size(); }

    // The "/stats" body from the sum of all shards.
    std::string report(const Config& config) const;
    // The "/metrics" body from the sum of all shards, with counts the process keeps elsewhere.
    std::string metrics(const ProcessCounts& process) const;

private:
    // Holds every shard's lock (always taken in the same order, so no two readers deadlock).
    std::vector<std::unique_lock<std::mutex>> lock_all() const;

    PriceList prices_;
    ModelNames model_names_;  // shared by the shards
    std::vector<std::unique_ptr<Accounting>> shards_;
};

}  // namespace tovarlen
