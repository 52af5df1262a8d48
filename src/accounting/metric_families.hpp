/*
 * Declares the metric families as one macro list and expands it twice: into the Family enumerators
 * that name a family in code, and into kMetricFamilies, the table of exposed names, kinds, units
 * and labels. Both expansions keep the order of the rows, so an enumerator's value is its index in
 * the table. spec_of relies on this, and so does code that sizes or indexes its own arrays by
 * family.
 */
#pragma once

// Every family "/metrics" exposes, once: its name, its type, its help text, its labels and how its
// values are written. Adding a family is one line here and the events that count it.

#include <array>
#include <cstddef>
#include <string_view>

namespace tovarlen {

// The kind decides how a family is kept and merged: counters saturate, gauges wrap so that they
// can go down, and histograms are kept in buckets. It also becomes the word on the family's TYPE
// line.
enum class MetricKind { Counter, Gauge, Histogram };
// How a value is written: a count, or pico-dollars as an exact decimal number of dollars.
enum class MetricUnit { Count, Dollars };

// Each row is X(id, kind, unit, name, help, labels...). Kind and unit are bare enumerator names,
// since the table's expansion puts MetricKind:: and MetricUnit:: before them. Labels are optional,
// at most three, and their order is a contract: the counting code passes label values by position,
// so swapping "endpoint" and "model" in a row would mislabel the values without an error. The
// order of the rows is also the order of the exposition.
#define TOVARLEN_METRIC_FAMILIES(X)                                                                                  \
    X(Requests, Counter, Count, "tovarlen_requests_total", "Requests answered, by endpoint, route and status class.", \
      "endpoint", "route", "status_class")                                                                           \
    X(InputTokens, Counter, Count, "tovarlen_input_tokens_total",                                                    \
      "Prompt tokens the back ends reported, cached ones included, by endpoint, model and route.", "endpoint",       \
      "model", "route")                                                                                              \
    X(OutputTokens, Counter, Count, "tovarlen_output_tokens_total",                                                  \
      "Completion tokens the back ends reported, by endpoint, model and route.", "endpoint", "model", "route")       \
    X(CacheReadTokens, Counter, Count, "tovarlen_cache_read_tokens_total",                                           \
      "Prompt tokens read from the back ends' caches, by endpoint, model and route.", "endpoint", "model", "route")  \
    X(CacheWriteTokens, Counter, Count, "tovarlen_cache_write_tokens_total",                                         \
      "Prompt tokens written to the back ends' caches, by endpoint, model and route.", "endpoint", "model", "route") \
    X(Cost, Counter, Dollars, "tovarlen_cost_usd_total",                                                             \
      "What the priced models' tokens cost, in US dollars, by endpoint, model and route.", "endpoint", "model",      \
      "route")                                                                                                       \
    X(UnpricedRequests, Counter, Count, "tovarlen_unpriced_requests_total",                                          \
      "Requests whose model has no price (their cost is not known), by endpoint, model and route.", "endpoint",      \
      "model", "route")                                                                                              \
    X(StreamBreaks, Counter, Count, "tovarlen_stream_breaks_total", "Relayed streams that broke before their end.")  \
    X(StreamErrorEvents, Counter, Count, "tovarlen_stream_error_events_total",                                       \
      "In-band error events inside relayed answers, by endpoint and route.", "endpoint", "route")                    \
    X(BackEndErrors, Counter, Count, "tovarlen_backend_errors_total",                                                \
      "Back-end requests that could not be sent or read, by class.", "class")                                       \
    X(Attempts, Counter, Count, "tovarlen_attempts_total",                                                           \
      "Requests sent to back ends, retries and failovers included, by back end and outcome.", "backend", "outcome")  \
    X(Failovers, Counter, Count, "tovarlen_failovers_total",                                                         \
      "Requests answered by another attempt than their first, by the first failure's reason.", "reason")             \
    X(Translated, Counter, Count, "tovarlen_translated_requests_total",                                              \
      "Requests sent translated to chat completions, by endpoint and the back end's protocol.", "endpoint",         \
      "back_end_protocol")                                                                                           \
    X(BackEndUp, Gauge, Count, "tovarlen_backend_up",                                                                \
      "Whether a back end is taken (1) or skipped while it cools down after failures (0).", "backend")               \
    X(InFlight, Gauge, Count, "tovarlen_requests_in_flight", "Chat requests being answered now, open streams included.") \
    X(OpenConnections, Gauge, Count, "tovarlen_open_connections", "Client connections open now.")                    \
    X(LogLinesLost, Counter, Count, "tovarlen_log_lines_lost_total",                                                 \
      "Log lines that never reached the log: its output was not taking them, or its file could not be written.")    \
    X(UsageLinesLost, Counter, Count, "tovarlen_usage_lines_lost_total",                                             \
      "Usage ledger lines that could not be written: the ledger's folder or disk was failing.")                     \
    X(TimeToFirstByte, Histogram, Count, "tovarlen_time_to_first_byte_seconds",                                      \
      "Time from the start of a back-end exchange to the first byte of the answer, by route.", "route")             \
    X(Duration, Histogram, Count, "tovarlen_request_duration_seconds",                                               \
      "Time from the start of a back-end exchange to the end of the answer, by route.", "route")

// Takes the id of each row and drops the rest. Values count up from 0 in row order: Requests is 0,
// InputTokens 1 and Cost 5, the same positions their rows have in kMetricFamilies.
enum class Family {
#define TOVARLEN_METRIC_ENUM(id, ...) id,
    TOVARLEN_METRIC_FAMILIES(TOVARLEN_METRIC_ENUM)
#undef TOVARLEN_METRIC_ENUM
};

struct MetricFamily {
    std::string_view name;
    MetricKind kind;
    MetricUnit unit;
    std::string_view help;
    std::array<std::string_view, 3> labels;  // the first label_count are used
    // Tells used labels from empty padding; at 0 a series is written as a bare name, unless a
    // bucket bound is added.
    std::size_t label_count;
};

namespace detail {
// Builds a table entry from a row, taking the label count from the number of trailing arguments.
// Attempts passes "backend" and "outcome", so label_count is 2 and the third label stays an empty
// view. A fourth label would not fit the array and fails to compile.
template <class... Labels>
constexpr MetricFamily family(MetricKind kind, MetricUnit unit, std::string_view name, std::string_view help,
                              Labels... labels) {
    return {name, kind, unit, help, {std::string_view(labels)...}, sizeof...(Labels)};
}
}  // namespace detail

// The array's size is deduced from the rows, so it follows the list. __VA_OPT__ adds the comma
// after help only when labels follow: StreamBreaks has none and becomes a call with four
// arguments, which would otherwise end in a stray comma.
inline constexpr std::array kMetricFamilies = {
#define TOVARLEN_METRIC_SPEC(id, kind, unit, name, help, ...) \
    detail::family(MetricKind::kind, MetricUnit::unit, name, help __VA_OPT__(, ) __VA_ARGS__),
    TOVARLEN_METRIC_FAMILIES(TOVARLEN_METRIC_SPEC)
#undef TOVARLEN_METRIC_SPEC
};

// The index is not checked: it holds for the named enumerators because the enum and the table come
// from the same list.
constexpr const MetricFamily& spec_of(Family family) noexcept {
    return kMetricFamilies[static_cast<std::size_t>(family)];
}

}  // namespace tovarlen
