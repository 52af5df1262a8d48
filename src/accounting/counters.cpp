/*
 * Creates the requested number of Accounting shards over one price list and one table of model
 * names, and builds each report by locking every shard, adding their figures into a local total
 * and formatting that.
 */
#include "accounting/counters.hpp"

namespace tovarlen {

Counters::Counters(std::size_t shards, PriceList prices) : prices_(std::move(prices)) {
    for (std::size_t i = 0; i < shards; ++i) {
        shards_.push_back(std::make_unique<Accounting>(model_names_));
    }
}

std::vector<std::unique_lock<std::mutex>> Counters::lock_all() const {
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(shards_.size());
    for (const auto& shard : shards_) {
        locks.emplace_back(shard->mutex_);
    }
    return locks;
}

std::string Counters::metrics(const ProcessCounts& process) const {
    auto locks = lock_all();
    Metrics total;
    for (const auto& shard : shards_) {
        total.add(shard->metrics_);
    }
    // The total is a copy by now, so the shards are released before the text is formatted and
    // counting can go on meanwhile.
    locks.clear();
    return total.exposition(process);
}

std::string Counters::report(const Config& config) const {
    auto locks = lock_all();
    std::uint64_t requests_processed = 0;
    Stats total;
    for (const auto& shard : shards_) {
        requests_processed += shard->requests_processed_;
        total.add(shard->stats_);
    }
    locks.clear();
    return total.report(requests_processed, config);
}

}  // namespace tovarlen
