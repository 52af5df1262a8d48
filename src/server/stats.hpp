#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace tovarlen {

struct ModelStats {
    std::uint64_t requests = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t stream_requests = 0;
};

// What the proxy has relayed, per route and per model. Holds no lock: callers hold their counter
// shard's lock around every change (see Counters).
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

    // Adds every counter and model entry of `other` to these.
    void add(const Stats& other);

    // The "/stats" body: compact JSON, keys in ascending byte order at every level.
    std::string report(std::uint64_t requests_processed, const Config& config) const;

    const std::map<std::string, ModelStats, std::less<>>& per_model() const noexcept { return per_model_; }

private:
    ModelStats& model_entry(std::string_view model);
    // The model's entry, created if need be, with the tokens added.
    ModelStats& add_model_tokens(std::string_view model, std::uint64_t prompt, std::uint64_t completion);

    std::map<std::string, ModelStats, std::less<>> per_model_;
    std::uint64_t local_requests_ = 0;
    std::uint64_t local_input_tokens_estimated_ = 0;
    std::uint64_t remote_requests_ = 0;
    std::uint64_t remote_input_tokens_ = 0;
    std::uint64_t remote_output_tokens_ = 0;
    std::uint64_t remote_stream_requests_ = 0;
    std::uint64_t remote_stream_input_tokens_ = 0;
    std::uint64_t remote_stream_output_tokens_ = 0;
    std::uint64_t bypass_requests_ = 0;
    std::uint64_t stream_mid_errors_ = 0;
    std::uint64_t llm_stream_requests_ = 0;
    std::uint64_t llm_stream_input_tokens_ = 0;
    std::uint64_t llm_stream_output_tokens_ = 0;
    std::uint64_t llm_requests_ = 0;
    std::uint64_t llm_input_tokens_ = 0;
    std::uint64_t llm_output_tokens_ = 0;
};

}  // namespace tovarlen
