#pragma once

// What "/metrics" exposes in the Prometheus text format (the families are listed in
// metric_families.hpp). Each worker keeps its own, beside its statistics and under the same lock
// (see Counters); a report merges them. Series are kept by their label values, which point at
// names that live as long as the process: the fixed names of endpoints, routes and classes, the
// counted model names (see ModelNames) and the configured back ends.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounting/booking.hpp"
#include "accounting/metric_families.hpp"
#include "cost/pricing.hpp"
#include "http_client/http_error.hpp"
#include "types/endpoint.hpp"
#include "types/route.hpp"
#include "usage/token_counts.hpp"

namespace tovarlen {

// What the process keeps elsewhere: lines it could not write, counted where they were lost, and
// whether each back end is taken now (names that live as long as the process).
struct ProcessCounts {
    std::uint64_t log_lines_lost = 0;
    std::uint64_t usage_lines_lost = 0;
    std::vector<std::pair<std::string_view, bool>> back_ends_up;
};

class Metrics {
public:
    using Seconds = std::chrono::duration<double>;
    using Labels = std::array<std::string_view, 3>;

    static constexpr std::array<double, 14> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                        1,     2.5,  5,     10,   30,  60,  120};

    // With the series that are shown even at zero: every endpoint's routes and status classes,
    // every error class, every route's histograms, the gauges and the lost lines.
    Metrics();

    // An answer taken whole from a back end and relayed (its first byte is its last).
    void count_answer(const Booking& booking, int status, Seconds total);
    // An answer relayed as it comes, whose head went out; its end is counted by count_stream_end.
    void count_stream_head(const Booking& booking, int status, Seconds first_byte);
    void count_stream_end(Route route, Seconds total);
    // A back-end request that failed: the client got the proxy's own error answer (502).
    void count_failure(const Booking& booking, const http_client::HttpError& error, Seconds total);
    // A relayed stream that broke after its head: a back-end error too.
    void count_stream_break(const http_client::HttpError& error);
    // Tokens by kind, for the model counted.
    void count_tokens(std::string_view model, const Booking& booking, const TokenCounts& usage);
    // A request's usage priced: its class, and its cost in pico-dollars (0 unless priced).
    void count_cost(std::string_view model, const Booking& booking, PriceClass price_class, std::uint64_t cost);
    // "event: error" events inside answers relayed as they came.
    void count_error_events(const Booking& booking, std::uint64_t events);
    // One request sent to a back end, and how it went ("answered", "refused", "timeout", ...).
    void count_attempt(std::string_view back_end, std::string_view outcome);
    // A request answered by another attempt than its first; `reason` is the first one's failure.
    void count_failover(std::string_view reason);
    // A request sent translated to the back end's protocol.
    void count_translated(Endpoint endpoint, Protocol back_end_protocol);

    void request_started() { change(Family::InFlight, {}, 1); }
    void request_ended() { change(Family::InFlight, {}, -1); }
    void connection_opened() { change(Family::OpenConnections, {}, 1); }
    void connection_closed() { change(Family::OpenConnections, {}, -1); }

    void add(const Metrics& other);
    // The exposition text, every family with its HELP and TYPE lines.
    std::string exposition(const ProcessCounts& process) const;

private:
    struct Histogram {
        std::array<std::uint64_t, kBuckets.size() + 1> counts{};  // the last one past every bound
        double sum = 0;

        void observe(Seconds value);
        void add(const Histogram& other);
    };

    // Counters saturate; gauges go up and down (kept as two's complement, written signed).
    void count(Family family, const Labels& labels, std::uint64_t value = 1);
    void change(Family family, const Labels& labels, std::int64_t delta);
    void observe(Family family, const Labels& labels, Seconds value);
    void count_status(const Booking& booking, int status);

    static constexpr std::size_t kFamilyCount = kMetricFamilies.size();
    std::array<std::map<Labels, std::uint64_t>, kFamilyCount> values_;
    std::array<std::map<Labels, Histogram>, kFamilyCount> histograms_;
};

}  // namespace tovarlen
