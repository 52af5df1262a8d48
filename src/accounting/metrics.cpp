/*
 * Counts events into labelled series and writes them as Prometheus text. The count_* methods turn
 * an event into label values and pass them to count or observe, which pick the family's map by
 * index and create a series the first time its labels are seen. add merges another object's
 * figures into this one, and exposition writes the result. Nothing here locks, so callers must
 * keep a Metrics from changing while it is read or merged. Labels are views and not copies, so
 * their characters must outlive the series.
 */
#include "accounting/metrics.hpp"

#include <fmt/format.h>

#include <iterator>

namespace tovarlen {
namespace {

// Every result is one of kErrorClasses, and kinds without a case of their own fall under "other".
// A new name here needs an entry there too, or its series would be missing until the first such
// error.
std::string_view error_class_name(const http_client::HttpError& error) {
    switch (error.kind()) {
        case http_client::HttpError::Kind::Connect: return "connect";
        case http_client::HttpError::Kind::Timeout: return "timeout";
        case http_client::HttpError::Kind::Body: return "body";
        case http_client::HttpError::Kind::Decode: return "decode";
        default: return "other";
    }
}

constexpr std::array<std::string_view, 5> kErrorClasses = {"connect", "timeout", "body", "decode", "other"};
constexpr std::array<std::string_view, 5> kStatusClasses = {"1xx", "2xx", "3xx", "4xx", "5xx"};

std::size_t index_of(Family family) {
    return static_cast<std::size_t>(family);
}

// A label value as the text format wants it: backslash, double quote and line feed escaped.
void append_label_value(fmt::memory_buffer& out, std::string_view text) {
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n') {
            out.append(std::string_view("\\n"));
        } else {
            out.push_back(c);
        }
    }
}

// `name{a="x",b="y"` with the family's labels, and `extra` (a histogram's le) after them; the
// caller closes the brace when anything was opened.
void append_series(fmt::memory_buffer& out, std::string_view name, const MetricFamily& spec,
                   const Metrics::Labels& labels, std::string_view extra = {}) {
    out.append(name);
    if (spec.label_count == 0 && extra.empty()) {
        return;
    }
    out.push_back('{');
    for (std::size_t i = 0; i < spec.label_count; ++i) {
        if (i > 0) {
            out.push_back(',');
        }
        out.append(spec.labels[i]);
        out.append(std::string_view("=\""));
        append_label_value(out, labels[i]);
        out.push_back('"');
    }
    // The bound arrives formatted and quoted, so it is not escaped again. It needs a comma before
    // it only when labels were written.
    if (!extra.empty()) {
        if (spec.label_count > 0) {
            out.push_back(',');
        }
        out.append(extra);
    }
    out.push_back('}');
}

}  // namespace

void Metrics::Histogram::observe(Seconds value) {
    std::size_t bucket = 0;
    // Finds the first bound that is not below the value, so bounds are inclusive: 0.005 s lands in
    // bucket 0, and 0.3 s in bucket 6, whose bound is 0.5. Above 120 s the loop stops at index 14,
    // the extra slot of counts. Only that one bucket grows; exposition does the cumulating.
    while (bucket < kBuckets.size() && value.count() > kBuckets[bucket]) {
        ++bucket;
    }
    ++counts[bucket];
    sum += value.count();
}

void Metrics::Histogram::add(const Histogram& other) {
    for (std::size_t i = 0; i < counts.size(); ++i) {
        counts[i] += other.counts[i];
    }
    sum += other.sum;
}

Metrics::Metrics() {
    for (const Endpoint endpoint : kEndpoints) {
        for (const Route route : kRoutes) {
            // Combinations that takes_route rejects get no zero series, so they do not look like
            // routes that merely had no traffic.
            if (takes_route(endpoint, route)) {
                for (const std::string_view status : kStatusClasses) {
                    values_[index_of(Family::Requests)][{endpoint_name(endpoint), route_name(route), status}] = 0;
                }
            }
        }
    }
    for (const std::string_view error_class : kErrorClasses) {
        values_[index_of(Family::BackEndErrors)][{error_class}] = 0;
    }
    // These families have no labels, so the key of three empty views stands for their single
    // series.
    for (const Family family : {Family::StreamBreaks, Family::InFlight, Family::OpenConnections}) {
        values_[index_of(family)][{}] = 0;
    }
    for (const Route route : kRoutes) {
        histograms_[index_of(Family::TimeToFirstByte)][{route_name(route)}] = {};
        histograms_[index_of(Family::Duration)][{route_name(route)}] = {};
    }
}

void Metrics::count(Family family, const Labels& labels, std::uint64_t value) {
    std::uint64_t& counter = values_[index_of(family)][labels];
    counter = saturating_add(counter, value);
}

void Metrics::change(Family family, const Labels& labels, std::int64_t delta) {
    // The delta is added modulo 2^64: -1 becomes 2^64 - 1, so 3 goes to 2, and 0 goes to 2^64 - 1,
    // which exposition casts back to -1. A saturating sum could not go down.
    values_[index_of(family)][labels] += static_cast<std::uint64_t>(delta);
}

void Metrics::observe(Family family, const Labels& labels, Seconds value) {
    histograms_[index_of(family)][labels].observe(value);
}

void Metrics::count_status(const Booking& booking, int status) {
    // Integer division gives the class: 204 becomes 2 and picks index 1, "2xx". A status outside
    // 100 to 599 is left out of the requests, though the callers still observe its times.
    const int status_class = status / 100;
    if (status_class >= 1 && status_class <= 5) {
        count(Family::Requests, {endpoint_name(booking.endpoint), route_name(booking.route),
                                 kStatusClasses[static_cast<std::size_t>(status_class - 1)]});
    }
}

void Metrics::count_answer(const Booking& booking, int status, Seconds total) {
    count_status(booking, status);
    observe(Family::TimeToFirstByte, {route_name(booking.route)}, total);
    observe(Family::Duration, {route_name(booking.route)}, total);
}

void Metrics::count_stream_head(const Booking& booking, int status, Seconds first_byte) {
    count_status(booking, status);
    observe(Family::TimeToFirstByte, {route_name(booking.route)}, first_byte);
}

void Metrics::count_stream_end(Route route, Seconds total) {
    observe(Family::Duration, {route_name(route)}, total);
}

void Metrics::count_failure(const Booking& booking, const http_client::HttpError& error, Seconds total) {
    count(Family::BackEndErrors, {error_class_name(error)});
    // The 502 puts the failure in the 5xx series of its endpoint and route as well, and its time
    // in both histograms.
    count_answer(booking, 502, total);
}

void Metrics::count_stream_break(const http_client::HttpError& error) {
    // The request was counted with its head, so no status is counted again here.
    count(Family::StreamBreaks, {});
    count(Family::BackEndErrors, {error_class_name(error)});
}

void Metrics::count_tokens(std::string_view model, const Booking& booking, const TokenCounts& usage) {
    // The order must be that of the labels in the families' rows: endpoint, model, route. The four
    // token families share it, so one set serves them all.
    const Labels labels = {endpoint_name(booking.endpoint), model, route_name(booking.route)};
    count(Family::InputTokens, labels, usage.input);
    count(Family::OutputTokens, labels, usage.output);
    count(Family::CacheReadTokens, labels, usage.cache_read);
    count(Family::CacheWriteTokens, labels, usage.cache_write);
}

void Metrics::count_cost(std::string_view model, const Booking& booking, PriceClass price_class, std::uint64_t cost) {
    // A name that gathers priced and unpriced models ("(other)") keeps its known cost, and counts
    // the rest apart.
    const Labels labels = {endpoint_name(booking.endpoint), model, route_name(booking.route)};
    if (price_class == PriceClass::Priced) {
        count(Family::Cost, labels, cost);
    } else if (price_class == PriceClass::Unpriced) {
        count(Family::UnpricedRequests, labels);
    }
}

void Metrics::count_error_events(const Booking& booking, std::uint64_t events) {
    count(Family::StreamErrorEvents, {endpoint_name(booking.endpoint), route_name(booking.route)}, events);
}

void Metrics::count_attempt(std::string_view back_end, std::string_view outcome) {
    count(Family::Attempts, {back_end, outcome});
}

void Metrics::count_failover(std::string_view reason) {
    count(Family::Failovers, {reason});
}

void Metrics::count_translated(Endpoint endpoint, Protocol back_end_protocol) {
    count(Family::Translated, {endpoint_name(endpoint), protocol_name(back_end_protocol)});
}

void Metrics::add(const Metrics& other) {
    for (std::size_t family = 0; family < kFamilyCount; ++family) {
        // Gauge shares have to wrap when summed: a share of -1, kept as 2^64 - 1, plus a share of
        // 1 gives 0, where a saturating sum would stick at the maximum.
        const bool gauge = kMetricFamilies[family].kind == MetricKind::Gauge;
        for (const auto& [labels, value] : other.values_[family]) {
            std::uint64_t& mine = values_[family][labels];
            mine = gauge ? mine + value : saturating_add(mine, value);
        }
        for (const auto& [labels, histogram] : other.histograms_[family]) {
            histograms_[family][labels].add(histogram);
        }
    }
}

std::string Metrics::exposition(const ProcessCounts& process) const {
    // The process-wide figures are set on a copy, since this method is const. They are assigned
    // and not added, so they must be totals already.
    Metrics shown = *this;
    shown.values_[index_of(Family::LogLinesLost)][{}] = process.log_lines_lost;
    shown.values_[index_of(Family::UsageLinesLost)][{}] = process.usage_lines_lost;
    for (const auto& [back_end, up] : process.back_ends_up) {
        shown.values_[index_of(Family::BackEndUp)][{back_end}] = up ? 1 : 0;
    }

    fmt::memory_buffer out;
    auto to = std::back_inserter(out);
    for (std::size_t family = 0; family < kFamilyCount; ++family) {
        const MetricFamily& spec = kMetricFamilies[family];
        const std::string_view type = spec.kind == MetricKind::Counter ? "counter"
                                      : spec.kind == MetricKind::Gauge ? "gauge"
                                                                       : "histogram";
        fmt::format_to(to, "# HELP {} {}\n# TYPE {} {}\n", spec.name, spec.help, spec.name, type);
        for (const auto& [labels, value] : shown.values_[family]) {
            append_series(out, spec.name, spec, labels);
            if (spec.unit == MetricUnit::Dollars) {
                fmt::format_to(to, " {}\n", dollars(value));
            } else if (spec.kind == MetricKind::Gauge) {
                fmt::format_to(to, " {}\n", static_cast<std::int64_t>(value));
            } else {
                fmt::format_to(to, " {}\n", value);
            }
        }
        for (const auto& [labels, histogram] : shown.histograms_[family]) {
            const std::string bucket = std::string(spec.name) + "_bucket";
            std::uint64_t cumulative = 0;
            for (std::size_t i = 0; i <= kBuckets.size(); ++i) {
                // Prometheus buckets are cumulative while observe fills just one: counts of 1, 2,
                // 0 are written as 1, 3, 3. The last pass, with i equal to kBuckets.size(), is the
                // +Inf bucket and covers every observation.
                cumulative += histogram.counts[i];
                const std::string le = i < kBuckets.size() ? fmt::format("le=\"{}\"", kBuckets[i]) : "le=\"+Inf\"";
                append_series(out, bucket, spec, labels, le);
                fmt::format_to(to, " {}\n", cumulative);
            }
            append_series(out, std::string(spec.name) + "_sum", spec, labels);
            fmt::format_to(to, " {}\n", histogram.sum);
            append_series(out, std::string(spec.name) + "_count", spec, labels);
            // After the loop cumulative holds the sum of all buckets, so _count equals the +Inf
            // bucket.
            fmt::format_to(to, " {}\n", cumulative);
        }
    }
    return fmt::to_string(out);
}

}  // namespace tovarlen
