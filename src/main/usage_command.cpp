/*
 * Reports on the usage ledger, as a table for people or as JSON for scripts. run_usage_command
 * checks the grouping and the start day, has read_usage add up the ledger from that day on, and
 * passes the resulting report to usage_table or usage_json. Both show the same groups and total
 * and share the rule that a cost is either an amount or a word. The report goes to standard
 * output, while errors and notes about skipped input go to standard error, so redirected JSON
 * stays parseable.
 */
#include "main/usage_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <vector>

#include "json/writer.hpp"
#include "ledger/ledger_entry.hpp"
#include "text/terminal_text.hpp"

namespace tovarlen {
namespace {

// The position of a name is the value of its UsageGrouping enumerator, as grouping_of casts the
// index and the output functions cast back. Both lists must keep the same order.
constexpr std::string_view kGroupNames[] = {"day", "model", "route", "endpoint"};

std::optional<UsageGrouping> grouping_of(std::string_view by) {
    for (std::size_t i = 0; i < std::size(kGroupNames); ++i) {
        if (by == kGroupNames[i]) {
            return static_cast<UsageGrouping>(i);
        }
    }
    return std::nullopt;
}

// The longest span "--since Nd" takes, and the dates "--since" takes: far beyond any ledger, and
// well inside what the calendar arithmetic holds.
constexpr unsigned kMaxDays = 36500;
constexpr int kFirstYear = 1970;
constexpr int kLastYear = 9999;
constexpr std::string_view kSinceForms =
    "--since takes a number of days from 1 to 36500 (7d) or a date from 1970-01-01 to 9999-12-31 written "
    "YYYY-MM-DD (2026-12-01)";

// False for empty text, so a missing number is refused along with a malformed one.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects text that has passed all_digits and is at most five characters long, which fits an
// unsigned. The result of from_chars is therefore not checked.
unsigned digits_value(std::string_view digits) {
    unsigned value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
}

// "7d": the last seven UTC days, today included; "2026-12-01": from that day on. Nothing else.
std::optional<std::chrono::sys_days> first_day(const std::optional<std::string>& since) {
    if (!since) {
        // The epoch day, 1970-01-01, is also the earliest date --since accepts, so leaving the
        // option out sets no narrower bound than that.
        return std::chrono::sys_days{};
    }
    const std::string_view text = *since;
    // A lone "d" is too short for this branch and is refused by the length test for dates below.
    if (text.size() >= 2 && text.back() == 'd') {
        const std::string_view count = text.substr(0, text.size() - 1);
        // Five digits are enough for 36500, and the length limit comes before the conversion so
        // that a huge number cannot overflow. Leading zeros count: "00007d" passes, "000007d" does
        // not.
        if (!all_digits(count) || count.size() > 5) {
            return std::nullopt;
        }
        const unsigned days = digits_value(count);
        if (days == 0 || days > kMaxDays) {
            return std::nullopt;
        }
        const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
        // Today is one of the days asked for, so "7d" goes back six days and "1d" means today
        // alone.
        return today - std::chrono::days(days - 1);
    }
    // The length is tested first, which makes the fixed positions after it valid to read.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !all_digits(text.substr(0, 4)) ||
        !all_digits(text.substr(5, 2)) || !all_digits(text.substr(8, 2))) {
        return std::nullopt;
    }
    const int year = static_cast<int>(digits_value(text.substr(0, 4)));
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{digits_value(text.substr(5, 2))},
                                           std::chrono::day{digits_value(text.substr(8, 2))}};
    // date.ok() refuses days the calendar does not have, such as 30 February or month 13, which
    // the digit tests let through.
    if (year < kFirstYear || year > kLastYear || !date.ok()) {
        return std::nullopt;
    }
    return std::chrono::sys_days{date};
}

// Dollars, or the word for a group whose cost is not a number of dollars.
std::string cost_cell(const UsageTotals& totals) {
    const std::optional<PriceClass> word = totals.cost_class();
    return word ? std::string(price_class_name(*word)) : "$" + dollars(totals.cost);
}

// Writes members only, so the caller must have an object open. It serves both the groups and the
// total, which keeps their fields alike.
void write_totals(json::Writer& w, const UsageTotals& totals) {
    w.key("requests");
    w.integer(totals.requests);
    write_token_kinds(w, totals.tokens);
    w.key("usd");
    // usd is a JSON string when the cost is a word and a number otherwise, so scripts have to
    // accept both.
    if (const std::optional<PriceClass> word = totals.cost_class()) {
        w.string(price_class_name(*word));
    } else {
        // Written raw so that the decimal text becomes a JSON number without a detour through
        // floating point.
        w.raw(dollars(totals.cost));
    }
    w.key("unpriced_requests");
    w.integer(totals.unpriced_requests);
    w.key("failovers");
    w.integer(totals.failovers);
}

}  // namespace

std::string usage_table(const UsageReport& report, UsageGrouping grouping) {
    const std::vector<std::string> headers = {std::string(kGroupNames[static_cast<std::size_t>(grouping)]),
                                              "requests", "fresh input", "output", "cache read", "cache write",
                                              "cost (USD)", "unpriced", "failovers"};
    std::vector<std::vector<std::string>> rows;
    // The cells must follow the order and number of the headers, since widths are worked out by
    // column index across both.
    const auto row_of = [](const UsageTotals& totals) {
        return std::vector<std::string>{terminal_text(totals.key),
                                        std::to_string(totals.requests),
                                        std::to_string(totals.tokens.fresh_input),
                                        std::to_string(totals.tokens.output),
                                        std::to_string(totals.tokens.cache_read),
                                        std::to_string(totals.tokens.cache_write),
                                        cost_cell(totals),
                                        std::to_string(totals.unpriced_requests),
                                        std::to_string(totals.failovers)};
    };
    for (const UsageTotals& group : report.groups) {
        rows.push_back(row_of(group));
    }
    // The total goes last so that it counts towards the widths. The printing loop below stops one
    // row short and leaves it for after the rule.
    rows.push_back(row_of(report.total));
    std::vector<std::size_t> widths(headers.size());
    for (std::size_t column = 0; column < headers.size(); ++column) {
        widths[column] = terminal_width(headers[column]);
        for (const auto& row : rows) {
            widths[column] = std::max(widths[column], terminal_width(row[column]));
        }
    }
    std::string out;
    const auto line = [&](const std::vector<std::string>& cells) {
        for (std::size_t column = 0; column < cells.size(); ++column) {
            // The group's name on the left, the numbers on the right.
            const std::string padding(widths[column] - terminal_width(cells[column]), ' ');
            out += column == 0 ? cells[column] + padding : "  " + padding + cells[column];
        }
        out += '\n';
    };
    line(headers);
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        line(rows[i]);
    }
    // Adds a gap of two for each column and takes one back, as the first column has none before
    // it. Widths 5, 8 and 6 give 7 + 10 + 8 - 2 = 23, the length of a line.
    std::size_t rule = 0;
    for (const std::size_t width : widths) {
        rule += width + 2;
    }
    out += std::string(rule - 2, '-') + '\n';
    line(rows.back());
    if (report.comparison) {
        const UsageComparison& compared = *report.comparison;
        out += fmt::format(
            "\nThe local model answered {} requests ({} fresh input, {} output, {} cache read and {} cache write "
            "tokens); at the prices of {} they would have cost ${}.\n",
            compared.local_requests, compared.tokens.fresh_input, compared.tokens.output, compared.tokens.cache_read,
            compared.tokens.cache_write, terminal_text(compared.model), dollars(compared.cost));
    }
    return out;
}

// Meant for a report with at least one unread line; with none the list of reasons would be empty.
// Two malformed lines and one cut short are joined as "2 not ledger lines (...), 1 cut short".
std::string unread_lines_note(const UsageReport& report) {
    std::string reasons;
    const std::pair<std::uint64_t, const char*> counts[] = {
        {report.malformed_lines, "not ledger lines (not JSON, a time or endpoint missing, or a count that is not a "
                                 "whole number)"},
        {report.cut_lines, "cut short"},
        {report.long_lines, "longer than any ledger line"}};
    for (const auto& [count, why] : counts) {
        if (count > 0) {
            reasons += (reasons.empty() ? "" : ", ") + std::to_string(count) + " " + why;
        }
    }
    const std::uint64_t unread = report.unread_lines();
    return "could not read " + std::to_string(unread) + (unread == 1 ? " line" : " lines") +
           " of the ledger's files, left out of the totals: " + reasons;
}

std::string usage_json(const UsageReport& report, UsageGrouping grouping, const std::optional<std::string>& since) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("by");
    w.string(kGroupNames[static_cast<std::size_t>(grouping)]);
    w.key("since");
    // Echoes the option as typed, such as "7d", not the day worked out from it.
    if (since) {
        w.string(*since);
    } else {
        w.null();
    }
    w.key("groups");
    w.begin_array();
    for (const UsageTotals& group : report.groups) {
        w.begin_object();
        // The member is named after the grouping, so with --by day each group starts with a "day"
        // member.
        w.key(kGroupNames[static_cast<std::size_t>(grouping)]);
        w.string(group.key);
        write_totals(w, group);
        w.end_object();
    }
    w.end_array();
    w.key("total");
    w.begin_object();
    write_totals(w, report.total);
    w.end_object();
    // The compare member is left out entirely when there is no comparison, rather than written as
    // null.
    if (report.comparison) {
        w.key("compare");
        w.begin_object();
        w.key("model");
        w.string(report.comparison->model);
        w.key("local_requests");
        w.integer(report.comparison->local_requests);
        w.key("usd");
        w.raw(dollars(report.comparison->cost));
        w.end_object();
    }
    w.key("unread_lines");
    w.integer(report.unread_lines());
    w.end_object();
    out += '\n';
    return out;
}

int run_usage_command(const UsageOptions& options, const Config& config, const std::string& config_path) {
    const std::optional<UsageGrouping> grouping = grouping_of(options.by);
    const std::optional<std::chrono::sys_days> since = first_day(options.since);
    if (!grouping || !since) {
        // If both options are wrong, only --by is reported. Reading options.since is valid in the
        // other case, because first_day fails only for text that was given.
        const std::string problem = !grouping ? "--by takes day, model, route or endpoint"
                                              : std::string(kSinceForms) + ", not " + terminal_text(*options.since);
        std::fprintf(stderr, "tovarlen usage: %s\n", problem.c_str());
        return 2;
    }
    const std::string directory = usage_directory(config.usage, config_path);
    auto report = read_usage(directory, *since, *grouping, config.prices, options.compare);
    if (!report) {
        std::fprintf(stderr, "tovarlen usage: %s\n", terminal_text(report.error()).c_str());
        return 1;
    }
    // Skipped files and lines are reported but do not change the exit status, which stays 0.
    for (const std::string& unread : report->unread_files) {
        std::fprintf(stderr, "tovarlen usage: skipped %s\n", terminal_text(unread).c_str());
    }
    if (report->unread_lines() > 0) {
        std::fprintf(stderr, "tovarlen usage: %s\n", unread_lines_note(*report).c_str());
    }
    const std::string text =
        options.json ? usage_json(*report, *grouping, options.since) : usage_table(*report, *grouping);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

}  // namespace tovarlen
