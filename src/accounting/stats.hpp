#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <map>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "cost/pricing.hpp"
#include "json/writer.hpp"
#include "types/route.hpp"

namespace tovarlen {

// Every group counter of the "/stats" report, once: its object in the report, its key there, and
// its member. Within a group they are listed in the report's ascending key order; the totals a
// group ends with are derived from them when the report is written.
#define TOVARLEN_STATS_COUNTERS(X)                                     \
    X("llm", "input_tokens", llm_input_tokens)                         \
    X("llm", "output_tokens", llm_output_tokens)                       \
    X("llm", "requests", llm_requests)                                 \
    X("llm", "stream_input_tokens", llm_stream_input_tokens)           \
    X("llm", "stream_output_tokens", llm_stream_output_tokens)         \
    X("llm", "stream_requests", llm_stream_requests)                   \
    X("local", "input_tokens_estimated", local_input_tokens_estimated) \
    X("local", "requests", local_requests)                             \
    X("remote", "bypass_requests", bypass_requests)                    \
    X("remote", "input_tokens", remote_input_tokens)                   \
    X("remote", "output_tokens", remote_output_tokens)                 \
    X("remote", "requests", remote_requests)                           \
    X("remote", "stream_input_tokens", remote_stream_input_tokens)     \
    X("remote", "stream_mid_errors", stream_mid_errors)                \
    X("remote", "stream_output_tokens", remote_stream_output_tokens)   \
    X("remote", "stream_requests", remote_stream_requests)

// A model's tokens by kind on one route, and their cost.
struct CostStats {
    TokenKinds kinds;
    std::uint64_t cost = 0;  // pico-dollars of the priced tokens
    bool priced = false;
    bool unpriced = false;  // some tokens have no price: the cost is not known

    void add(const CostStats& other);
};

struct ModelStats {
    std::uint64_t requests = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t stream_requests = 0;
};

// What the proxy has relayed, per route and per model. Holds no lock: callers hold their worker's
// accounting lock around every change (see Accounting).
class Stats {
public:
    void record_llm(std::string_view model, std::uint64_t prompt, std::uint64_t completion);
    void record_remote(std::string_view model, std::uint64_t prompt, std::uint64_t completion);
    void record_bypass(std::string_view model);
    void record_stream(std::string_view model);
    void record_llm_stream(std::string_view model);

    // Token usage of a bypass answer, right after record_bypass.
    void add_bypass_usage(std::string_view model, std::uint64_t prompt, std::uint64_t completion);
    // Token usage found in an event stream.
    void add_stream_usage(std::string_view model, bool is_local, std::uint64_t prompt, std::uint64_t completion);
    // A relayed stream broke, local or remote.
    void add_stream_mid_error();
    // Tokens by kind and their cost, for the report's "cost".
    void add_cost(std::string_view model, Route route, const TokenKinds& kinds, PriceClass price_class,
                  std::uint64_t cost);

    // Adds every counter and model entry of `other` to these.
    void add(const Stats& other);

    // The "/stats" body: compact JSON, keys in ascending byte order at every level.
    std::string report(std::uint64_t requests_processed, const Config& config) const;

    const std::map<std::string, ModelStats, std::less<>>& per_model() const noexcept { return per_model_; }

private:
    ModelStats& model_entry(std::string_view model);
    // The model's entry, created if need be, with the tokens added.
    ModelStats& add_model_tokens(std::string_view model, std::uint64_t prompt, std::uint64_t completion);
    // "cost": for each model and route, its tokens by kind and their cost in dollars, or
    // "unpriced" or "local" (see cost/pricing.hpp).
    void write_cost(json::Writer& w) const;
    // One group's object: its counters, then the totals derived from them.
    void write_group(json::Writer& w, std::string_view group,
                     std::initializer_list<std::pair<std::string_view, std::uint64_t>> totals) const;

    std::map<std::string, ModelStats, std::less<>> per_model_;
    std::map<std::string, std::array<std::optional<CostStats>, kRoutes.size()>, std::less<>> cost_;
#define TOVARLEN_STATS_MEMBER(group, key, member) std::uint64_t member##_ = 0;
    TOVARLEN_STATS_COUNTERS(TOVARLEN_STATS_MEMBER)
#undef TOVARLEN_STATS_MEMBER
};

}  // namespace tovarlen
