#include "main/usage_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <vector>

#include "json/writer.hpp"

namespace tovarlen {
namespace {

constexpr std::string_view kGroupNames[] = {"day", "model", "route", "endpoint"};

std::optional<UsageGrouping> grouping_of(std::string_view by) {
    for (std::size_t i = 0; i < std::size(kGroupNames); ++i) {
        if (by == kGroupNames[i]) {
            return static_cast<UsageGrouping>(i);
        }
    }
    return std::nullopt;
}

// "7d": the last seven UTC days, today included; "2026-12-01": from that day on.
std::optional<std::chrono::sys_days> first_day(const std::optional<std::string>& since) {
    if (!since) {
        return std::chrono::sys_days{};
    }
    const std::string& text = *since;
    const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    if (text.size() >= 2 && text.back() == 'd') {
        unsigned days = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size() - 1, days);
        if (error == std::errc() && end == text.data() + text.size() - 1 && days > 0) {
            return today - std::chrono::days(days - 1);
        }
        return std::nullopt;
    }
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
    if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2u-%2u", &year, &month, &day) != 3) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
    if (!date.ok()) {
        return std::nullopt;
    }
    return std::chrono::sys_days{date};
}

// Dollars, or the word for a group whose cost is not a number of dollars.
std::string cost_cell(const UsageTotals& totals) {
    const std::optional<PriceClass> word = totals.cost_class();
    return word ? std::string(price_class_name(*word)) : "$" + dollars(totals.cost);
}

void write_totals(json::Writer& w, const UsageTotals& totals) {
    w.key("requests");
    w.integer(totals.requests);
    w.key("fresh_input_tokens");
    w.integer(totals.tokens.fresh_input);
    w.key("output_tokens");
    w.integer(totals.tokens.output);
    w.key("cache_read_tokens");
    w.integer(totals.tokens.cache_read);
    w.key("cache_write_tokens");
    w.integer(totals.tokens.cache_write);
    w.key("usd");
    if (const std::optional<PriceClass> word = totals.cost_class()) {
        w.string(price_class_name(*word));
    } else {
        w.raw(dollars(totals.cost));
    }
    w.key("unpriced_requests");
    w.integer(totals.unpriced_requests);
}

}  // namespace

std::string usage_table(const UsageReport& report, UsageGrouping grouping) {
    const std::vector<std::string> headers = {std::string(kGroupNames[static_cast<std::size_t>(grouping)]),
                                              "requests", "fresh input", "output", "cache read", "cache write",
                                              "cost (USD)", "unpriced"};
    std::vector<std::vector<std::string>> rows;
    const auto row_of = [](const UsageTotals& totals) {
        return std::vector<std::string>{totals.key,
                                        std::to_string(totals.requests),
                                        std::to_string(totals.tokens.fresh_input),
                                        std::to_string(totals.tokens.output),
                                        std::to_string(totals.tokens.cache_read),
                                        std::to_string(totals.tokens.cache_write),
                                        cost_cell(totals),
                                        std::to_string(totals.unpriced_requests)};
    };
    for (const UsageTotals& group : report.groups) {
        rows.push_back(row_of(group));
    }
    rows.push_back(row_of(report.total));
    std::vector<std::size_t> widths(headers.size());
    for (std::size_t column = 0; column < headers.size(); ++column) {
        widths[column] = headers[column].size();
        for (const auto& row : rows) {
            widths[column] = std::max(widths[column], row[column].size());
        }
    }
    std::string out;
    const auto line = [&](const std::vector<std::string>& cells) {
        for (std::size_t column = 0; column < cells.size(); ++column) {
            // The group's name on the left, the numbers on the right.
            out += column == 0 ? fmt::format("{:<{}}", cells[column], widths[column])
                               : fmt::format("  {:>{}}", cells[column], widths[column]);
        }
        out += '\n';
    };
    line(headers);
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        line(rows[i]);
    }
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
            compared.tokens.cache_write, compared.model, dollars(compared.cost));
    }
    return out;
}

std::string usage_json(const UsageReport& report, UsageGrouping grouping, const std::optional<std::string>& since) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("by");
    w.string(kGroupNames[static_cast<std::size_t>(grouping)]);
    w.key("since");
    if (since) {
        w.string(*since);
    } else {
        w.null();
    }
    w.key("groups");
    w.begin_array();
    for (const UsageTotals& group : report.groups) {
        w.begin_object();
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
    w.end_object();
    out += '\n';
    return out;
}

int run_usage_command(const UsageOptions& options, const Config& config, const std::string& config_path) {
    const std::optional<UsageGrouping> grouping = grouping_of(options.by);
    const std::optional<std::chrono::sys_days> since = first_day(options.since);
    if (!grouping || !since) {
        std::fprintf(stderr, "tovarlen usage: %s\n",
                     !grouping ? "--by takes day, model, route or endpoint"
                               : "--since takes a number of days (7d) or a date (2026-12-01)");
        return 2;
    }
    const std::string directory = usage_directory(config.usage, config_path);
    auto report = read_usage(directory, *since, *grouping, config.prices, options.compare);
    if (!report) {
        std::fprintf(stderr, "tovarlen usage: %s\n", report.error().c_str());
        return 1;
    }
    if (report->skipped_lines > 0) {
        std::fprintf(stderr, "tovarlen usage: skipped %llu %s not whole ledger lines\n",
                     static_cast<unsigned long long>(report->skipped_lines),
                     report->skipped_lines == 1 ? "line that was" : "lines that were");
    }
    const std::string text =
        options.json ? usage_json(*report, *grouping, options.since) : usage_table(*report, *grouping);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

}  // namespace tovarlen
