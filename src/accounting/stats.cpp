/*
 * Keeps request, token and cost totals, overall and per model, and writes them as the JSON
 * statistics report. The record_* methods count a request, the add_*_usage methods add tokens
 * without counting a request again, and add_cost files usage by model and route. Request and token
 * events update both an overall total and the model's entry. add merges another Stats into this
 * one, so that report can be called on a sum. Nothing here locks, so callers must guard an object
 * that is shared.
 */
#include "accounting/stats.hpp"

#include "json/writer.hpp"
#include "text/url_userinfo.hpp"

namespace tovarlen {

ModelStats& Stats::model_entry(std::string_view model) {
    // Looks up by view first, so a std::string is built only for a model not seen before.
    auto found = per_model_.find(model);
    if (found == per_model_.end()) {
        found = per_model_.emplace(std::string(model), ModelStats{}).first;
    }
    return found->second;
}

// Leaves the request count to the caller: record_llm and record_remote add one to the entry it
// returns, the usage methods do not.
ModelStats& Stats::add_model_tokens(std::string_view model, std::uint64_t prompt, std::uint64_t completion) {
    ModelStats& entry = model_entry(model);
    entry.input_tokens = saturating_add(entry.input_tokens, prompt);
    entry.output_tokens = saturating_add(entry.output_tokens, completion);
    return entry;
}

void Stats::record_llm(std::string_view model, std::uint64_t prompt, std::uint64_t completion) {
    llm_requests_ += 1;
    llm_input_tokens_ = saturating_add(llm_input_tokens_, prompt);
    llm_output_tokens_ = saturating_add(llm_output_tokens_, completion);
    add_model_tokens(model, prompt, completion).requests += 1;
}

void Stats::record_remote(std::string_view model, std::uint64_t prompt, std::uint64_t completion) {
    remote_requests_ += 1;
    remote_input_tokens_ = saturating_add(remote_input_tokens_, prompt);
    remote_output_tokens_ = saturating_add(remote_output_tokens_, completion);
    add_model_tokens(model, prompt, completion).requests += 1;
}

// Counts the request alone; its tokens come separately, through add_bypass_usage.
void Stats::record_bypass(std::string_view model) {
    bypass_requests_ += 1;
    model_entry(model).requests += 1;
}

// Streams go into stream_requests and not requests, so a model's full request total is the sum of
// the two.
void Stats::record_stream(std::string_view model) {
    remote_stream_requests_ += 1;
    model_entry(model).stream_requests += 1;
}

void Stats::record_llm_stream(std::string_view model) {
    llm_stream_requests_ += 1;
    model_entry(model).stream_requests += 1;
}

// Bypass tokens join the remote totals for whole answers, so the report's remote tokens can grow
// while remote_requests_ stays as it was.
void Stats::add_bypass_usage(std::string_view model, std::uint64_t prompt, std::uint64_t completion) {
    remote_input_tokens_ = saturating_add(remote_input_tokens_, prompt);
    remote_output_tokens_ = saturating_add(remote_output_tokens_, completion);
    add_model_tokens(model, prompt, completion);
}

// is_local picks only the overall totals; the model's entry gets the tokens either way.
void Stats::add_stream_usage(std::string_view model, bool is_local, std::uint64_t prompt, std::uint64_t completion) {
    if (is_local) {
        llm_stream_input_tokens_ = saturating_add(llm_stream_input_tokens_, prompt);
        llm_stream_output_tokens_ = saturating_add(llm_stream_output_tokens_, completion);
    } else {
        remote_stream_input_tokens_ = saturating_add(remote_stream_input_tokens_, prompt);
        remote_stream_output_tokens_ = saturating_add(remote_stream_output_tokens_, completion);
    }
    add_model_tokens(model, prompt, completion);
}

void Stats::add_stream_mid_error() {
    stream_mid_errors_ += 1;
}

// The flags are sticky, so a merged entry remembers both classes it has met: a priced cost of 5
// plus an unpriced 0 gives cost 5 with both flags set, which write_cost reports as dollars with
// "unpriced": true beside them.
void CostStats::add(const CostStats& other) {
    kinds += other.kinds;
    cost = saturating_add(cost, other.cost);
    priced = priced || other.priced;
    unpriced = unpriced || other.unpriced;
}

// A price class that is neither Priced nor Unpriced sets no flag, and an entry that has met no
// other class is shown as "local" by write_cost.
void Stats::add_cost(std::string_view model, Route route, const TokenKinds& kinds, PriceClass price_class,
                     std::uint64_t cost) {
    auto found = cost_.find(model);
    if (found == cost_.end()) {
        found = cost_.emplace(std::string(model), decltype(cost_)::mapped_type{}).first;
    }
    std::optional<CostStats>& entry = found->second[static_cast<std::size_t>(route)];
    // Turns an absent entry into a zero one before it is added to. Routes a model has not used
    // stay empty, which is how write_cost knows to leave them out.
    entry = entry.value_or(CostStats{});
    entry->add(CostStats{kinds, cost, price_class == PriceClass::Priced, price_class == PriceClass::Unpriced});
}

void Stats::add(const Stats& other) {
    for (const auto& [model, theirs] : other.per_model_) {
        ModelStats& mine = model_entry(model);
        mine.requests = saturating_add(mine.requests, theirs.requests);
        mine.input_tokens = saturating_add(mine.input_tokens, theirs.input_tokens);
        mine.output_tokens = saturating_add(mine.output_tokens, theirs.output_tokens);
        mine.stream_requests = saturating_add(mine.stream_requests, theirs.stream_requests);
    }
    for (const auto& [model, theirs] : other.cost_) {
        auto& mine = cost_.try_emplace(model).first->second;
        for (std::size_t route = 0; route < theirs.size(); ++route) {
            if (theirs[route]) {
                mine[route] = mine[route].value_or(CostStats{});
                mine[route]->add(*theirs[route]);
            }
        }
    }
// One list drives both the merge here and the output in write_group. member##_ forms the field's
// name, so a counter added to the list is summed without further code, and one left out of it
// would be lost in a merge.
#define TOVARLEN_STATS_ADD(group, key, member) member##_ = saturating_add(member##_, other.member##_);
    TOVARLEN_STATS_COUNTERS(TOVARLEN_STATS_ADD)
#undef TOVARLEN_STATS_ADD
}

// Writes one JSON object: the listed counters whose group matches, in list order, then the derived
// totals the caller passes. The match is by text, so a misspelt group gives an object with just
// those totals and no error.
void Stats::write_group(json::Writer& w, std::string_view group,
                        std::initializer_list<std::pair<std::string_view, std::uint64_t>> totals) const {
    struct Counter {
        std::string_view group;
        std::string_view key;
        std::uint64_t value;
    };
#define TOVARLEN_STATS_ENTRY(group, key, member) Counter{group, key, member##_},
    const Counter counters[] = {TOVARLEN_STATS_COUNTERS(TOVARLEN_STATS_ENTRY)};
#undef TOVARLEN_STATS_ENTRY
    w.key(group);
    w.begin_object();
    for (const Counter& counter : counters) {
        if (counter.group == group) {
            w.key(counter.key);
            w.integer(counter.value);
        }
    }
    for (const auto& [key, value] : totals) {
        w.key(key);
        w.integer(value);
    }
    w.end_object();
}

void Stats::write_cost(json::Writer& w) const {
    // The routes in the report's ascending key order.
    constexpr Route kByName[] = {Route::Bypass, Route::Fallback, Route::Local, Route::Remote};
    w.key("cost");
    w.begin_object();
    for (const auto& [model, by_route] : cost_) {
        w.key(model);
        w.begin_object();
        for (const Route route : kByName) {
            const std::optional<CostStats>& entry = by_route[static_cast<std::size_t>(route)];
            if (!entry) {
                continue;
            }
            w.key(route_name(route));
            w.begin_object();
            w.key("cache_read_tokens");
            w.integer(entry->kinds.cache_read);
            w.key("cache_write_tokens");
            w.integer(entry->kinds.cache_write);
            w.key("fresh_input_tokens");
            w.integer(entry->kinds.fresh_input);
            w.key("output_tokens");
            w.integer(entry->kinds.output);
            // Known dollars whenever some tokens were priced; a name that gathers priced and
            // unpriced models ("(other)") says "unpriced": true beside them.
            if (entry->priced && entry->unpriced) {
                w.key("unpriced");
                w.boolean(true);
            }
            w.key("usd");
            // priced is tested first, so a mixed entry shows its known dollars. That value is
            // written raw while the other two cases write a string, so readers of "usd" must
            // expect both forms.
            if (entry->priced) {
                w.raw(dollars(entry->cost));
            } else if (entry->unpriced) {
                w.string("unpriced");
            } else {
                w.string("local");
            }
            w.end_object();
        }
        w.end_object();
    }
    w.end_object();
}

// The top-level keys are written in ascending order, from "cost" to "upstreams"; a new key belongs
// at its place in that order.
std::string Stats::report(std::uint64_t requests_processed, const Config& config) const {
    std::string out;
    json::Writer w(out);
    auto number = [&](std::string_view key, std::uint64_t value) {
        w.key(key);
        w.integer(value);
    };
    w.begin_object();
    write_cost(w);
    w.key("image_pipeline_enabled");
    w.boolean(config.image_pipeline.enabled);

    // Whole answers and streams are kept apart, so the total adds four counters: 10 + 5 and 3 + 2
    // give 20. The saturating sums stop at the maximum instead of wrapping to a small number.
    write_group(w, "llm", {{"total_tokens", saturating_add(saturating_add(llm_input_tokens_, llm_output_tokens_),
                                                           saturating_add(llm_stream_input_tokens_,
                                                                          llm_stream_output_tokens_))}});
    write_group(w, "local", {});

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
        // Derived when written and not stored, so it cannot drift from the two counts.
        number("total_tokens", saturating_add(entry.input_tokens, entry.output_tokens));
        w.end_object();
    }
    w.end_object();

    // Bypass tokens are included, since add_bypass_usage adds them to the remote counters for
    // whole answers.
    const std::uint64_t total_input = saturating_add(remote_input_tokens_, remote_stream_input_tokens_);
    const std::uint64_t total_output = saturating_add(remote_output_tokens_, remote_stream_output_tokens_);
    write_group(w, "remote", {{"total_input_tokens", total_input},
                              {"total_output_tokens", total_output},
                              {"total_tokens", saturating_add(total_input, total_output)}});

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
        // Tells only whether a key is set; the key itself is not written.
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
