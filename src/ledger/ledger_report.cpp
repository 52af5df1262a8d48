/*
 * Sums up the usage ledger from a given day on. read_usage lists the day files, has each line
 * parsed by read_line into LineFacts, and adds it as a one-request UsageTotals both to its group,
 * chosen by keys_of, and to the overall total. Given a model to compare with, it also prices the
 * local requests at that model's rates. Only a missing price or folder fails the whole report;
 * malformed, overlong or cut lines and files that cannot be read are noted in the report while the
 * rest is still summed.
 */
#include "ledger/ledger_report.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <utility>

#include "json/reader.hpp"
#include "ledger/ledger_entry.hpp"
#include "storage/line_reader.hpp"
#include "text/utc_time.hpp"

namespace tovarlen {
namespace {

// What `tovarlen usage` needs of a ledger line.
struct LineFacts {
    std::string day;   // "YYYY-MM-DD" of its time
    std::string hour;  // "YYYY-MM-DDTHH"
    std::string endpoint;
    // This default and the model's stand when the key is missing or null, since read_text leaves
    // its target alone on null.
    std::string route = "(refused)";
    std::string model = "(none)";
    std::optional<TokenKinds> tokens;
    std::string pricing;
    std::optional<std::uint64_t> cost;
    std::size_t attempts = 0;
};

bool read_count(json::Reader& reader, std::uint64_t& count) {
    json::Number number;
    json::ValueKind kind;
    // A negative or fractional number is refused along with other kinds of value, and `count` is
    // then left as it was.
    if (!reader.peek(kind) || kind != json::ValueKind::Number || !reader.read_number(number) ||
        number.kind != json::Number::Kind::Unsigned) {
        return false;
    }
    count = number.unsigned_value;
    return true;
}

bool read_text(json::Reader& reader, std::string& text) {
    json::ValueKind kind;
    if (!reader.peek(kind)) {
        return false;
    }
    // Null succeeds without touching `text`; that is how a refused request keeps the route
    // "(refused)".
    if (kind == json::ValueKind::Null) {
        return reader.read_null();
    }
    return kind == json::ValueKind::String && reader.read_string(text);
}

std::optional<LineFacts> read_line(std::string_view line) {
    json::Reader reader(line);
    LineFacts facts;
    std::string time;
    json::ValueKind kind;
    if (!reader.peek(kind) || kind != json::ValueKind::Object) {
        return std::nullopt;
    }
    const bool ok = json::for_each_member(reader, [&](std::string_view key) {
        if (key == "time") {
            return read_text(reader, time);
        }
        if (key == "endpoint") {
            return read_text(reader, facts.endpoint);
        }
        if (key == "route") {
            return read_text(reader, facts.route);
        }
        if (key == "model_routed") {
            return read_text(reader, facts.model);
        }
        if (key == "pricing") {
            return read_text(reader, facts.pricing);
        }
        if (key == "cost_usd") {
            if (!reader.peek(kind)) {
                return false;
            }
            if (kind == json::ValueKind::Null) {
                return reader.read_null();
            }
            std::string number;
            if (kind != json::ValueKind::Number || !reader.copy_value(number)) {
                return false;
            }
            // The cost is parsed from the digits as written, not through a json::Number, into
            // whole pico-dollars. A number that parse_dollars cannot take makes the member fail.
            facts.cost = parse_dollars(number);
            return facts.cost.has_value();
        }
        if (key == "attempts") {
            if (!reader.peek(kind) || kind != json::ValueKind::Array) {
                return false;
            }
            return json::for_each_element(reader, [&] {
                // Only the number of attempts is needed, so their contents are skipped unread.
                ++facts.attempts;
                return reader.skip_value();
            });
        }
        if (key == "tokens") {
            if (!reader.peek(kind)) {
                return false;
            }
            if (kind == json::ValueKind::Null) {
                return reader.read_null();
            }
            // Even an empty object makes the usage present, which is not the same as null:
            // read_usage counts priced and local requests only when tokens are there.
            TokenKinds& tokens = facts.tokens.emplace();
            return json::for_each_member(reader, [&](std::string_view name) {
                // The same table that names the kinds when writing finds the field here, so a kind
                // added to it is read back without a change to this code. Unknown names are
                // skipped.
                const auto kind = std::find_if(kTokenKindMembers.begin(), kTokenKindMembers.end(),
                                               [&](const auto& member) { return member.first == name; });
                return kind != kTokenKindMembers.end() ? read_count(reader, tokens.*(kind->second)) : reader.skip_value();
            });
        }
        return reader.skip_value();
    });
    // The 13 characters are what the hour key needs, "YYYY-MM-DDTHH"; a line without a time has an
    // empty one and is refused here too.
    if (!ok || !reader.finish() || time.size() < 13 || facts.endpoint.empty()) {
        return std::nullopt;
    }
    facts.day = time.substr(0, 10);
    facts.hour = time.substr(0, 13);
    return facts;
}

// A ledger line is well under this (three model names of at most 256 bytes, escaped); a longer
// one was not written by the proxy.
constexpr std::size_t kMaxLineBytes = 64 * 1024;

// The group's key and subkey.
std::pair<std::string, std::string> keys_of(const LineFacts& facts, UsageGrouping grouping) {
    switch (grouping) {
        case UsageGrouping::Day:
            return {facts.day, {}};
        case UsageGrouping::Model:
            return {facts.model, {}};
        case UsageGrouping::Route:
            return {facts.route, {}};
        case UsageGrouping::DayAndModel:
            return {facts.day, facts.model};
        case UsageGrouping::HourAndRoute:
            return {facts.hour, facts.route};
        // Leaves the switch for the return below, so the function returns a value on each path.
        // With no default case, a compiler can warn about a grouping that is not handled.
        case UsageGrouping::Endpoint:
            break;
    }
    return {facts.endpoint, {}};
}

// The ledger's files from `since` on, oldest first.
std::vector<std::filesystem::path> ledger_files(const std::string& directory, std::chrono::sys_days since) {
    std::vector<std::filesystem::path> files;
    const std::string first = utc_date(since);  // as "YYYY-MM-DD", which orders as the days do
    std::error_code error;
    // With the error code, a folder that cannot be opened gives an empty range, hence no files, in
    // place of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        // usage-YYYY-MM-DD.jsonl
        if (name.size() != 22 || !name.starts_with("usage-") || !name.ends_with(".jsonl")) {
            continue;
        }
        // The name is 6 characters of prefix, 10 of date and 6 of suffix, 22 in all, so the date
        // starts at 6. The day `since` itself is included.
        if (name.substr(6, 10) >= first) {
            files.push_back(entry.path());
        }
    }
    // Directory iteration has no set order; within one folder the names differ only in the date,
    // so sorting paths puts the oldest first.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

void UsageTotals::add(const UsageTotals& other) {
    // Key and subkey are left alone: the receiver keeps its own identity. The saturating sums stay
    // at their limit where plain ones would wrap to a small number.
    requests = saturating_add(requests, other.requests);
    tokens += other.tokens;
    cost = saturating_add(cost, other.cost);
    priced_requests += other.priced_requests;
    local_requests += other.local_requests;
    unpriced_requests += other.unpriced_requests;
    failovers += other.failovers;
    compared_cost = saturating_add(compared_cost, other.compared_cost);
}

std::optional<PriceClass> UsageTotals::cost_class() const {
    // A class is given only when all counted requests share it and none was priced. With 3 local
    // and 0 unpriced it is Local; with 3 and 1, or with none of either, both sides of the
    // comparison are equal and there is no single class.
    if (priced_requests > 0 || (local_requests > 0) == (unpriced_requests > 0)) {
        return std::nullopt;
    }
    return local_requests > 0 ? PriceClass::Local : PriceClass::Unpriced;
}

Expected<UsageReport, std::string> read_usage(const std::string& directory, std::chrono::sys_days since,
                                              UsageGrouping grouping, const std::vector<PriceConfig>& prices,
                                              const std::optional<std::string>& compare) {
    const PriceList price_list(prices);
    UsageReport report;
    report.total.key = "total";
    // Stays null without a comparison. report.comparison is set only once a price has been found,
    // so add_line may dereference this whenever the comparison exists.
    const PriceConfig* compare_price = nullptr;
    if (compare) {
        compare_price = price_list.price_of(*compare);
        if (compare_price == nullptr) {
            return Unexpected{"no price matches the model " + *compare + ": add one to `prices` in the configuration"};
        }
        report.comparison = UsageComparison{.model = *compare};
    }
    // The error code keeps is_directory from throwing; a path that cannot be examined is reported
    // like a missing one.
    std::error_code exists_error;
    if (!std::filesystem::is_directory(directory, exists_error)) {
        return Unexpected{"no usage ledger in " + directory + " (is usage.enabled false, or has no request been served?)"};
    }
    // The map's order becomes the order of the report: by key, then by subkey, so groups by day
    // come out oldest first.
    std::map<std::pair<std::string, std::string>, UsageTotals> groups;
    const auto add_line = [&](std::string_view text) {
        const std::optional<LineFacts> facts = read_line(text);
        if (!facts) {
            ++report.malformed_lines;
            return;
        }
        auto [key, subkey] = keys_of(*facts, grouping);
        // A failover is counted once per request, however many attempts it took: 3 attempts add 1,
        // not 2.
        UsageTotals line{.key = std::move(key),
                         .subkey = std::move(subkey),
                         .requests = 1,
                         .tokens = facts->tokens.value_or(TokenKinds{}),
                         .cost = facts->cost.value_or(0),
                         .failovers = facts->attempts > 1 ? 1u : 0u};
        // An unpriced request's cost is not known, with or without usage; a priced or local one
        // without usage adds nothing to either.
        if (facts->pricing == "unpriced") {
            // A line raises at most one of the three class counters, which cost_class later
            // compares.
            ++line.unpriced_requests;
        } else if (facts->tokens) {
            ++(facts->pricing == "priced" ? line.priced_requests : line.local_requests);
        }
        if (report.comparison && facts->route == "local" && facts->tokens) {
            // What this request would have cost at the compared model's price. It is kept on the
            // line as well, so that each group and the total gather their own share.
            line.compared_cost = cost_pico(*facts->tokens, *compare_price);
            report.comparison->local_requests += 1;
            report.comparison->tokens += *facts->tokens;
            report.comparison->cost = saturating_add(report.comparison->cost, line.compared_cost);
        }
        // The first line of a group inserts totals that hold only the keys; later lines find them
        // there. `line` is not moved from, because the overall total needs it next.
        groups.try_emplace({line.key, line.subkey}, UsageTotals{.key = line.key, .subkey = line.subkey})
            .first->second.add(line);
        report.total.add(line);
    };
    for (const std::filesystem::path& path : ledger_files(directory, since)) {
        auto read = storage::read_lines(path.string(), kMaxLineBytes, add_line);
        if (!read) {
            report.unread_files.push_back(std::move(read).error());
            continue;
        }
        report.long_lines += read->long_lines;
        // Adds at most one per file, for a last line that has no newline.
        report.cut_lines += read->unended_last_line ? 1 : 0;
    }
    for (auto& [key, totals] : groups) {
        report.groups.push_back(std::move(totals));
    }
    return report;
}

}  // namespace tovarlen
