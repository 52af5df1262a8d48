#pragma once

// What "/metrics" exposes in the Prometheus text format: answers by endpoint, route and status
// class, tokens by endpoint, model and route, stream breaks, in-band error events, back-end errors
// by class, requests in flight, open connections, and histograms of the time to the first byte and
// of the whole exchange per route.
// Each worker keeps its own, beside its statistics and under the same lock (see Counters).

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "accounting/booking.hpp"
#include "cost/pricing.hpp"
#include "http_client/http_error.hpp"
#include "types/endpoint.hpp"
#include "types/route.hpp"
#include "usage/token_counts.hpp"

namespace tovarlen {

// Lines the process could not write, counted where they were lost.
struct ProcessCounts {
    std::uint64_t log_lines_lost = 0;
    std::uint64_t usage_lines_lost = 0;
};

class Metrics {
public:
    using Seconds = std::chrono::duration<double>;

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

    void request_started() { ++in_flight_; }
    void request_ended() { --in_flight_; }
    void connection_opened() { ++open_connections_; }
    void connection_closed() { --open_connections_; }

    void add(const Metrics& other);
    // The exposition text, every family with its HELP and TYPE lines.
    std::string exposition(const ProcessCounts& process) const;

    static constexpr std::array<double, 14> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                        1,     2.5,  5,     10,   30,  60,  120};

private:
    struct Histogram {
        std::array<std::uint64_t, kBuckets.size() + 1> counts{};  // the last one past every bound
        double sum = 0;

        void observe(Seconds value);
        void add(const Histogram& other);
    };
    enum class ErrorClass { Connect, Timeout, Body, Decode, Other };
    static constexpr std::size_t kErrorClasses = 5;
    static constexpr std::size_t kStatusClasses = 5;  // 1xx to 5xx
    static constexpr std::size_t kRouteCount = kRoutes.size();

    static constexpr std::size_t kEndpointCount = kEndpoints.size();
    // Each endpoint's routes, one slot each.
    static std::size_t slot(Endpoint endpoint, Route route) {
        return static_cast<std::size_t>(endpoint) * kRouteCount + static_cast<std::size_t>(route);
    }
    static constexpr std::size_t kSlots = kEndpointCount * kRouteCount;

    static ErrorClass class_of(const http_client::HttpError& error);
    void count_status(const Booking& booking, int status);

    std::array<std::array<std::uint64_t, kStatusClasses>, kSlots> requests_{};
    struct Tokens {
        bool counted = false;
        std::uint64_t input = 0;
        std::uint64_t output = 0;
        std::uint64_t cache_read = 0;
        std::uint64_t cache_write = 0;
        std::uint64_t cost = 0;  // pico-dollars of the priced requests
        bool priced = false;
        std::uint64_t unpriced_requests = 0;  // whose tokens have no price: their cost is not known

        void add(const Tokens& other);
    };
    Tokens& tokens_of(std::string_view model, const Booking& booking);

    std::map<std::string, std::array<Tokens, kSlots>, std::less<>> tokens_;  // by model, then slot
    std::array<std::uint64_t, kSlots> error_events_{};
    std::uint64_t stream_breaks_ = 0;
    std::array<std::uint64_t, kErrorClasses> back_end_errors_{};
    std::int64_t in_flight_ = 0;
    std::int64_t open_connections_ = 0;
    std::array<Histogram, kRouteCount> first_byte_;
    std::array<Histogram, kRouteCount> duration_;
};

}  // namespace tovarlen
