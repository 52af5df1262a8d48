#pragma once

// `tovarlen usage`: what the usage ledger says, as a table with a total row or as JSON.

#include <optional>
#include <string>

#include "config/config.hpp"
#include "ledger/ledger_report.hpp"

namespace tovarlen {

struct UsageOptions {
    std::optional<std::string> since;  // "7d" (the last seven UTC days) or "2026-12-01"
    std::string by = "model";           // day, model, route or endpoint
    bool json = false;
    std::optional<std::string> compare;  // a priced model
};

// Reads the ledger of `config` (found from `config_path` as the server finds it) and writes the
// report to standard output; problems go to standard error. Returns the exit status.
int run_usage_command(const UsageOptions& options, const Config& config, const std::string& config_path);

// The report's text: a table, or JSON for scripts.
std::string usage_table(const UsageReport& report, UsageGrouping grouping);
std::string usage_json(const UsageReport& report, UsageGrouping grouping, const std::optional<std::string>& since);
// What standard error says of the lines of the ledger that could not be read, with why.
std::string unread_lines_note(const UsageReport& report);

}  // namespace tovarlen
