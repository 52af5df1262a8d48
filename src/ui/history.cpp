/*
 * Answers the dashboard's history request: the query string is turned into a checked HistoryQuery,
 * and that query is then answered with one JSON document built from two readings of the ledger
 * folder. The parser bounds the number of days and decodes the model name, and the second step
 * takes both as given. The daily reading is folded to a bounded number of models per day before it
 * is written, while the hourly one goes out as read. Problems come back as text in the error half
 * of Expected, and no partial document is returned. Nothing is kept between calls.
 */
#include "ui/history.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>
#include <filesystem>

#include "cost/pricing.hpp"
#include "json/writer.hpp"
#include "ledger/ledger_entry.hpp"
#include "ledger/ledger_report.hpp"
#include "text/ascii.hpp"
#include "text/utc_time.hpp"

namespace tovarlen::ui {
namespace {

// Bounds how far back one request can make the ledger be read; the error text of
// parse_history_query is built from it too.
constexpr int kMaxDays = 31;
// Models shown per day; the others are summed as one, so that a ledger holding many names (a
// program that sends a new one each time) still gives the page a small answer.
constexpr std::size_t kModelsPerDay = 12;
// Stands where a model name would, so the page gets the summed row in the same form as the others.
constexpr std::string_view kOtherModels = "(other models)";

// Each day's groups, those of the kModelsPerDay costliest (then busiest) models kept and the rest
// summed under kOtherModels; in order of day, then model.
std::vector<UsageTotals> fold_models(std::vector<UsageTotals> groups) {
    // Groups of one day must stand next to each other in the input, since a day ends at the first
    // group with another key. A day split in two would be folded twice and could give two summed
    // rows.
    std::vector<UsageTotals> folded;
    auto day_begin = groups.begin();
    while (day_begin != groups.end()) {
        const auto day_end = std::find_if(day_begin, groups.end(),
                                          [&](const UsageTotals& group) { return group.key != day_begin->key; });
        // A day of exactly 12 models is left as it is. With 15 models, the 11 costliest stay and
        // the other 4 are summed, so the day again has 12 rows.
        if (static_cast<std::size_t>(day_end - day_begin) > kModelsPerDay) {
            std::sort(day_begin, day_end, [](const UsageTotals& a, const UsageTotals& b) {
                return std::tie(a.cost, a.requests) > std::tie(b.cost, b.requests);
            });
            // Takes its copy of the day's key before the groups are moved out below.
            UsageTotals others{.key = day_begin->key, .subkey = std::string(kOtherModels)};
            for (auto group = day_begin + (kModelsPerDay - 1); group != day_end; ++group) {
                others.add(*group);
            }
            // Sorting by cost broke the order by model, so the kept rows are put back in it. The
            // summed row is not sorted in: it comes last in its day.
            std::sort(day_begin, day_begin + (kModelsPerDay - 1),
                      [](const UsageTotals& a, const UsageTotals& b) { return a.subkey < b.subkey; });
            folded.insert(folded.end(), std::make_move_iterator(day_begin),
                          std::make_move_iterator(day_begin + (kModelsPerDay - 1)));
            folded.push_back(std::move(others));
        } else {
            folded.insert(folded.end(), std::make_move_iterator(day_begin), std::make_move_iterator(day_end));
        }
        day_begin = day_end;
    }
    return folded;
}

// A form-encoded query value, decoded; none when its encoding is broken.
std::optional<std::string> decoded(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '+') {
            out += ' ';
        } else if (value[i] != '%') {
            out += value[i];
        } else {
            // A literal plus sign has to arrive as %2B, because a bare one was read as a space
            // above.
            const std::optional<unsigned char> byte = percent_byte(value, i);
            if (!byte) {
                return std::nullopt;
            }
            out += static_cast<char>(*byte);
            // Together with the loop's own step this passes all three characters of the escape, so
            // "a%20b" gives "a b".
            i += 2;
        }
    }
    return out;
}

// Writes its members into an object the caller has already begun and ends itself.
void totals_members(json::Writer& w, const UsageTotals& totals) {
    w.key("requests");
    w.integer(totals.requests);
    write_token_kinds(w, totals.tokens);
    w.key("cost_usd");
    w.raw(dollars(totals.cost));
    w.key("priced_requests");
    w.integer(totals.priced_requests);
    w.key("local_requests");
    w.integer(totals.local_requests);
    w.key("unpriced_requests");
    w.integer(totals.unpriced_requests);
    w.key("failovers");
    w.integer(totals.failovers);
    w.key("compared_usd");
    w.raw(dollars(totals.compared_cost));
}

}  // namespace

// Walks the pairs between the ampersands from left to right. Names it does not know are ignored, a
// repeated name overwrites the earlier value, and the first bad value ends the walk with its
// error. Without a question mark the defaults stand.
Expected<HistoryQuery, std::string> parse_history_query(std::string_view target, std::chrono::sys_days today) {
    HistoryQuery query{.today = today};
    const std::size_t question = target.find('?');
    std::string_view rest = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    while (!rest.empty()) {
        const std::string_view pair = rest.substr(0, rest.find('&'));
        // The last pair has no ampersand after it, so the step is capped at what is left.
        rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
        const std::string_view name = pair.substr(0, pair.find('='));
        const std::string_view value = pair.size() > name.size() ? pair.substr(name.size() + 1) : std::string_view{};
        if (name == "days") {
            int days = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), days);
            // The whole value must be the number: "7x" stops before the end and is refused, as are
            // an empty value, "0" and "32".
            if (error != std::errc{} || end != value.data() + value.size() || days < 1 || days > kMaxDays) {
                return Unexpected{"days must be a whole number from 1 to " + std::to_string(kMaxDays)};
            }
            // An empty compare is skipped below rather than refused, so "compare=" asks for no
            // comparison.
            query.days = days;
        } else if (name == "compare" && !value.empty()) {
            query.compare = decoded(value);
            if (!query.compare) {
                return Unexpected{std::string("compare is not a well-encoded model name")};
            }
        }
    }
    return query;
}

Expected<std::string, std::string> history_json(const std::optional<std::string>& ledger_directory,
                                                const std::vector<PriceConfig>& prices, const HistoryQuery& query) {
    // Checked before any file is read, so an unknown model costs no reading of the ledger.
    if (query.compare && PriceList(prices).price_of(*query.compare) == nullptr) {
        return Unexpected{"no price matches the model " + *query.compare};
    }
    std::error_code error;
    // With the error code passed in, a folder that is missing or cannot be looked at gives false
    // instead of an exception, and the lists stay empty.
    const bool readable = ledger_directory && std::filesystem::is_directory(*ledger_directory, error);
    UsageReport by_day;
    UsageReport by_hour;
    if (readable) {
        // Today counts as one of the days: 7 days asked for on the 10th start at the 4th.
        auto days = read_usage(*ledger_directory, query.today - std::chrono::days(query.days - 1),
                               UsageGrouping::DayAndModel, prices, query.compare);
        // The hours start yesterday whatever number of days was asked for, and carry no
        // comparison.
        auto hours = read_usage(*ledger_directory, query.today - std::chrono::days(1), UsageGrouping::HourAndRoute,
                                prices, std::nullopt);
        // One failed reading fails the whole answer; when both fail, the daily one's error is
        // given.
        if (!days || !hours) {
            return Unexpected{!days ? days.error() : hours.error()};
        }
        by_day = std::move(*days);
        by_day.groups = fold_models(std::move(by_day.groups));
        by_hour = std::move(*hours);
    }
    std::string body;
    json::Writer w(body);
    w.begin_object();
    w.key("ledger");
    // Tells whether a ledger is configured, not whether its folder could be read, so the page can
    // tell "no ledger" from "nothing written yet".
    w.boolean(ledger_directory.has_value());
    w.key("today");
    w.string(utc_date(query.today));
    w.key("days");
    w.begin_array();
    for (const UsageTotals& group : by_day.groups) {
        w.begin_object();
        w.key("day");
        w.string(group.key);
        w.key("model");
        w.string(group.subkey);
        totals_members(w, group);
        w.end_object();
    }
    w.end_array();
    w.key("hours");
    w.begin_array();
    for (const UsageTotals& group : by_hour.groups) {
        w.begin_object();
        w.key("hour");
        w.string(group.key);
        w.key("route");
        w.string(group.subkey);
        w.key("requests");
        w.integer(group.requests);
        w.end_object();
    }
    w.end_array();
    w.key("compare");
    if (query.compare) {
        w.string(*query.compare);
    } else {
        w.null();
    }
    w.key("skipped_lines");
    // The skipped lines and unread files are those of the daily reading alone.
    w.integer(by_day.unread_lines());
    w.key("unread");
    w.begin_array();
    for (const std::string& file : by_day.unread_files) {
        w.string(file);
    }
    w.end_array();
    w.end_object();
    return body;
}

}  // namespace tovarlen::ui
