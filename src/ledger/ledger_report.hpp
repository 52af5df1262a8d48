#pragma once

// What the usage ledger says over a span of days, grouped by day, model, route or endpoint, for
// `tovarlen usage`; by day and model, or hour and route, for the dashboard.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "cost/pricing.hpp"
#include "error/expected.hpp"

namespace tovarlen {

enum class UsageGrouping { Day, Model, Route, Endpoint, DayAndModel, HourAndRoute };

struct UsageTotals {
    std::string key;     // the group: a day ("YYYY-MM-DD"), a model, a route, an endpoint, an hour ("YYYY-MM-DDTHH")
    std::string subkey;  // the model or route of the two-part groupings; empty otherwise
    std::uint64_t requests = 0;
    TokenKinds tokens;
    std::uint64_t cost = 0;  // pico-dollars of the priced requests
    // Requests by their model's class: priced and local ones with tokens, unpriced ones all.
    std::uint64_t priced_requests = 0;
    std::uint64_t local_requests = 0;
    std::uint64_t unpriced_requests = 0;  // their cost is not known, with or without usage
    std::uint64_t failovers = 0;  // requests that took more than one attempt
    // Pico-dollars the local answers would have cost at the compared model's prices (see UsageComparison).
    std::uint64_t compared_cost = 0;

    void add(const UsageTotals& other);
    // Local or unpriced when every request with tokens is of that class: the cost is shown as that
    // word, never as $0. None otherwise: the cost is the priced requests' dollars.
    std::optional<PriceClass> cost_class() const;
};

// What the local model's answers would have cost at a priced model's prices.
struct UsageComparison {
    std::string model;
    std::uint64_t local_requests = 0;
    TokenKinds tokens;
    std::uint64_t cost = 0;  // pico-dollars
};

struct UsageReport {
    std::vector<UsageTotals> groups;  // in ascending order of their keys, then subkeys
    UsageTotals total;
    std::optional<UsageComparison> comparison;
    // Lines of the files that could not be read, by why: not a ledger line (not JSON, its time or
    // endpoint missing, a count that is not a whole number that fits), cut short at a file's end
    // (a crash or a full disk), or longer than any ledger line.
    std::uint64_t malformed_lines = 0;
    std::uint64_t cut_lines = 0;
    std::uint64_t long_lines = 0;
    std::vector<std::string> unread_files;  // and why: not regular files, or unreadable

    std::uint64_t unread_lines() const noexcept { return malformed_lines + cut_lines + long_lines; }
};

// Reads the ledger files of `directory` from the day `since` on. With `compare`, the local model's
// answers are also priced as `compare` (which must have a price among `prices`).
Expected<UsageReport, std::string> read_usage(const std::string& directory, std::chrono::sys_days since,
                                              UsageGrouping grouping, const std::vector<PriceConfig>& prices,
                                              const std::optional<std::string>& compare);

}  // namespace tovarlen
