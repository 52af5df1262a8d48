#pragma once

// The dashboard's history, read from the usage ledger's files: sums per day and model over the
// last days, and per hour and route since yesterday (UTC), as one JSON document. Reads files:
// never on a worker's thread.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "error/expected.hpp"

namespace tovarlen::ui {

struct HistoryQuery {
    std::chrono::sys_days today;
    int days = 7;                        // today and the days before it
    std::optional<std::string> compare;  // a priced model: what the local answers would have cost at its prices
};

// The query of "/ui/history?days=N&compare=MODEL", or why it cannot be answered.
Expected<HistoryQuery, std::string> parse_history_query(std::string_view target, std::chrono::sys_days today);

// {"ledger":bool,"days":[...],"hours":[...],"compare":MODEL|null,"skipped_lines":N,"unread":[...]};
// an error when `compare` has no price. Without a ledger folder (none configured, or nothing
// written yet) the lists are empty.
Expected<std::string, std::string> history_json(const std::optional<std::string>& ledger_directory,
                                                const std::vector<PriceConfig>& prices, const HistoryQuery& query);

}  // namespace tovarlen::ui
