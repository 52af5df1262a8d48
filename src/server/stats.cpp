/*
 * Adds up relayed requests and tokens twice over, in totals per route and in one entry per model,
 * and writes both out as JSON. Plain local and remote answers book their request and tokens in one
 * call. Streamed and bypass requests are counted first, and their tokens follow through a separate
 * call that leaves the request counts alone. Whole instances can be summed into one another before
 * the report is made.
 */
#include "server/stats.hpp"

#include "json/writer.hpp"
#include "text/url_userinfo.hpp"

namespace tovarlen {

// Finds or creates the entry. The map's transparent comparator lets the lookup run on the
// string_view, so a string is built only for a model seen for the first time. The returned
// reference stays valid when other models are added later, since std::map does not move its nodes.
ModelStats& Stats::model_entry(std::string_view model) {
    auto found = per_model_.find(model);
    if (found == per_model_.end()) {
        found = per_model_.emplace(std::string(model), ModelStats{}).first;
    }
    return found->second;
}

// Leaves both request counts untouched and returns the entry, so that a caller that also counts a
// request can do so without a second lookup.
ModelStats& Stats::add_model_tokens(std::string_view model, std::uint64_t prompt, std::uint64_t completion) {
    ModelStats& entry = model_entry(model);
    entry.input_tokens += prompt;
    entry.output_tokens += completion;
    return entry;
}

// A whole, unstreamed local answer. With prompt 10 and completion 5, the llm totals grow by 1
// request, 10 input and 5 output tokens, and the model's entry grows by the same amounts.
void Stats::record_llm(std::string_view model, std::uint64_t prompt, std::uint64_t completion) {
    llm_requests_ += 1;
    llm_input_tokens_ += prompt;
    llm_output_tokens_ += completion;
    add_model_tokens(model, prompt, completion).requests += 1;
}

void Stats::record_remote(std::string_view model, std::uint64_t prompt, std::uint64_t completion) {
    remote_requests_ += 1;
    remote_input_tokens_ += prompt;
    remote_output_tokens_ += completion;
    add_model_tokens(model, prompt, completion).requests += 1;
}

// Counts the request alone, since the tokens come separately through add_bypass_usage. It does not
// touch remote_requests_, so bypass requests have to be read from their own counter.
void Stats::record_bypass(std::string_view model) {
    bypass_requests_ += 1;
    model_entry(model).requests += 1;
}

// Streams are counted when they are requested, before their tokens are known; add_stream_usage
// brings those later. The model's stream_requests is kept apart from its requests, so neither
// number includes the other.
void Stats::record_stream(std::string_view model) {
    remote_stream_requests_ += 1;
    model_entry(model).stream_requests += 1;
}

void Stats::record_llm_stream(std::string_view model) {
    llm_stream_requests_ += 1;
    model_entry(model).stream_requests += 1;
}

// Bypass tokens go into the plain remote token totals, though the request itself was counted under
// bypass_requests_. The remote token totals can therefore grow while remote_requests_ stays the
// same.
void Stats::add_bypass_usage(std::string_view model, std::uint64_t prompt, std::uint64_t completion) {
    remote_input_tokens_ += prompt;
    remote_output_tokens_ += completion;
    add_model_tokens(model, prompt, completion);
}

// The route decides which totals grow, but the model's entry gets the tokens either way. No
// request is counted here, so several usages in one stream add tokens without adding requests.
void Stats::add_stream_usage(std::string_view model, bool is_local, std::uint64_t prompt, std::uint64_t completion) {
    if (is_local) {
        llm_stream_input_tokens_ += prompt;
        llm_stream_output_tokens_ += completion;
    } else {
        remote_stream_input_tokens_ += prompt;
        remote_stream_output_tokens_ += completion;
    }
    add_model_tokens(model, prompt, completion);
}

void Stats::add_stream_mid_error() {
    stream_mid_errors_ += 1;
}

// Models missing here are created by model_entry and start from zero, so merging into an empty
// instance gives a copy of the other's numbers. A counter added to the class needs a line here as
// well, or it is lost whenever instances are summed.
void Stats::add(const Stats& other) {
    for (const auto& [model, theirs] : other.per_model_) {
        ModelStats& mine = model_entry(model);
        mine.requests += theirs.requests;
        mine.input_tokens += theirs.input_tokens;
        mine.output_tokens += theirs.output_tokens;
        mine.stream_requests += theirs.stream_requests;
    }
    local_requests_ += other.local_requests_;
    local_input_tokens_estimated_ += other.local_input_tokens_estimated_;
    remote_requests_ += other.remote_requests_;
    remote_input_tokens_ += other.remote_input_tokens_;
    remote_output_tokens_ += other.remote_output_tokens_;
    remote_stream_requests_ += other.remote_stream_requests_;
    remote_stream_input_tokens_ += other.remote_stream_input_tokens_;
    remote_stream_output_tokens_ += other.remote_stream_output_tokens_;
    bypass_requests_ += other.bypass_requests_;
    stream_mid_errors_ += other.stream_mid_errors_;
    llm_stream_requests_ += other.llm_stream_requests_;
    llm_stream_input_tokens_ += other.llm_stream_input_tokens_;
    llm_stream_output_tokens_ += other.llm_stream_output_tokens_;
    llm_requests_ += other.llm_requests_;
    llm_input_tokens_ += other.llm_input_tokens_;
    llm_output_tokens_ += other.llm_output_tokens_;
}

// The calls below are written out in the byte order of their keys, which is what keeps the
// promised order, so a new key has to be put in its sorted place. For example, "local" comes
// before "local_llm" because a prefix sorts first.
std::string Stats::report(std::uint64_t requests_processed, const Config& config) const {
    std::string out;
    json::Writer w(out);
    auto number = [&](std::string_view key, std::uint64_t value) {
        w.key(key);
        w.integer(value);
    };
    w.begin_object();
    w.key("image_pipeline_enabled");
    w.boolean(config.image_pipeline.enabled);

    w.key("llm");
    w.begin_object();
    number("input_tokens", llm_input_tokens_);
    number("output_tokens", llm_output_tokens_);
    number("requests", llm_requests_);
    number("stream_input_tokens", llm_stream_input_tokens_);
    number("stream_output_tokens", llm_stream_output_tokens_);
    number("stream_requests", llm_stream_requests_);
    // Covers plain and streamed tokens: 100 in and 20 out plain, with 50 in and 10 out streamed,
    // gives 180.
    number("total_tokens", llm_input_tokens_ + llm_output_tokens_ + llm_stream_input_tokens_ + llm_stream_output_tokens_);
    w.end_object();

    w.key("local");
    w.begin_object();
    number("input_tokens_estimated", local_input_tokens_estimated_);
    number("requests", local_requests_);
    w.end_object();

    w.key("local_llm");
    w.string(mask_url_userinfo(config.llm.endpoint));

    // The map is ordered by byte-wise name comparison already.
    w.key("per_model");
    w.begin_object();
    for (const auto& [model, entry] : per_model_) {
        w.key(model);
        w.begin_object();
        number("input_tokens", entry.input_tokens);
        number("output_tokens", entry.output_tokens);
        number("requests", entry.requests);
        number("stream_requests", entry.stream_requests);
        // No stream terms are needed here, because add_stream_usage adds to the same two fields as
        // the plain calls do.
        number("total_tokens", entry.input_tokens + entry.output_tokens);
        w.end_object();
    }
    w.end_object();

    // Plain remote, bypass and streamed tokens all end up in these sums. With 100/20 from
    // record_remote, 30/5 from add_bypass_usage and 50/10 from a remote stream, total_input is
    // 180, total_output is 35 and total_tokens is 215, while "requests" is 1.
    const std::uint64_t total_input = remote_input_tokens_ + remote_stream_input_tokens_;
    const std::uint64_t total_output = remote_output_tokens_ + remote_stream_output_tokens_;
    w.key("remote");
    w.begin_object();
    number("bypass_requests", bypass_requests_);
    number("input_tokens", remote_input_tokens_);
    number("output_tokens", remote_output_tokens_);
    number("requests", remote_requests_);
    number("stream_input_tokens", remote_stream_input_tokens_);
    number("stream_mid_errors", stream_mid_errors_);
    number("stream_output_tokens", remote_stream_output_tokens_);
    number("stream_requests", remote_stream_requests_);
    number("total_input_tokens", total_input);
    number("total_output_tokens", total_output);
    number("total_tokens", total_input + total_output);
    w.end_object();

    number("requests_processed", requests_processed);
    w.key("tool_execution_enabled");
    w.boolean(config.tool_execution.enabled);
    w.key("upstream");
    w.string(mask_url_userinfo(config.server.upstream_url));

    w.key("upstreams");
    w.begin_array();
    for (const UpstreamConfig& upstream : config.upstreams) {
        w.begin_object();
        w.key("has_api_key");
        // Tells whether a key is configured without writing the key itself into the report.
        w.boolean(upstream.api_key.has_value());
        w.key("models");
        w.begin_array();
        for (const std::string& model : upstream.models) {
            w.string(model);
        }
        w.end_array();
        w.key("name");
        w.string(upstream.name);
        w.key("url");
        w.string(mask_url_userinfo(upstream.url));
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
}

}  // namespace tovarlen
