#include "decide/protocol_decision.hpp"

#include <fmt/format.h>

#include "decide/aliases.hpp"
#include "decide/chat_routing.hpp"
#include "decide/forwarded_headers.hpp"
#include "decide/protocol_body.hpp"

namespace tovarlen {
namespace {

// What of the request target follows "/v1": the endpoint's path and the query, kept on every route.
std::string_view path_after_version(std::string_view target) {
    constexpr std::string_view kVersion = "/v1";
    return target.starts_with(kVersion) ? target.substr(kVersion.size()) : target;
}

struct Target {
    std::string url;
    std::string back_end;
    const UpstreamConfig* upstream = nullptr;  // when one lists the model
};

Expected<Target, ProtocolRefusal> target_of(const Config& config, Endpoint endpoint, std::string_view model,
                                            std::string_view target) {
    const std::string_view rest = path_after_version(target);
    const bool messages = is_messages_protocol(endpoint);
    if (model == config.llm.model) {
        const std::optional<std::string> base = config.llm.effective_base_url();
        if (!base) {
            return Unexpected{ProtocolRefusal{
                400, "The model " + std::string(model) + " is the local model, which has no base URL for " +
                         std::string(target.substr(0, target.find('?'))) +
                         ": set llm.base_url in the configuration"}};
        }
        return Target{*base + std::string(rest), std::string(kLocalBackEnd), nullptr};
    }
    if (const UpstreamConfig* upstream = upstream_of(config, model)) {
        if (!messages) {
            return Target{upstream->url + std::string(rest), upstream->name, upstream};
        }
        if (!upstream->anthropic_url) {
            return Unexpected{ProtocolRefusal{
                400, "The model " + std::string(model) + " is served by upstream " + upstream->name +
                         ", which has no Anthropic-style base URL: set upstreams[" + upstream->name +
                         "].anthropic_url in the configuration"}};
        }
        return Target{*upstream->anthropic_url + "/v1" + std::string(rest), upstream->name, upstream};
    }
    const std::string& base = messages ? config.server.anthropic_upstream_url : config.server.upstream_url;
    return Target{base + (messages ? "/v1" : "") + std::string(rest), std::string(kDefaultBackEnd), nullptr};
}

}  // namespace

namespace {

// The request to `model` (the body already naming it), after `notes`.
Expected<Decision, ProtocolRefusal> decide_for_model(const Config& config, Endpoint endpoint,
                                                     const http_server::RequestHead& head, std::string body,
                                                     std::string model, bool stream, std::vector<LogLine> notes) {
    auto target = target_of(config, endpoint, model, head.target);
    if (!target) {
        return Unexpected{std::move(target).error()};
    }
    const bool local = target->back_end == kLocalBackEnd;
    const UpstreamConfig* upstream = target->upstream;
    const bool own_key = upstream != nullptr && upstream->api_key.has_value();

    // The local model gets no credentials; a configured key replaces the client's; otherwise the
    // client's pass as they came.
    http_client::Headers headers = forwarded_headers(head.headers, !local && !own_key);
    if (own_key) {
        headers.push_back({"authorization", "Bearer " + *upstream->api_key});
        if (is_messages_protocol(endpoint)) {
            headers.push_back({"x-api-key", *upstream->api_key});
        }
    }
    // The answer is read on the way to count its tokens.
    headers.push_back({"accept-encoding", "identity"});

    const Route route = local ? Route::Local : Route::Remote;
    notes.push_back({logging::Level::Info,
                     fmt::format(FMT_STRING("Relaying {} request: model={}, stream={}, route={}, back_end={}"),
                                 endpoint_name(endpoint), model, stream, route_name(route), target->back_end)});
    Decision decision;
    decision.notes = std::move(notes);
    decision.booking = {endpoint, route, model, stream && endpoint != Endpoint::CountTokens};
    decision.back_end = std::move(target->back_end);
    decision.client_model = std::move(model);
    decision.request = {std::move(target->url), std::move(body), std::move(headers), http_client::TimeLimit::Silence};
    return decision;
}

}  // namespace

Expected<Decision, ProtocolRefusal> decide_protocol(const Config& config, Endpoint endpoint,
                                                    const http_server::RequestHead& head, std::string body) {
    auto read = read_protocol_body(body);
    if (!read) {
        return Unexpected{ProtocolRefusal{400, std::move(read).error()}};
    }
    std::vector<LogLine> notes;
    std::string model = read->model;
    if (const auto alias = aliased_model(config.aliases, model)) {
        notes.push_back(alias_line(model, *alias));
        model = std::string(*alias);
        body = with_model(std::move(body), *read, model);
    }
    auto decision = decide_for_model(config, endpoint, head, std::move(body), std::move(model), read->stream,
                                     std::move(notes));
    if (decision) {
        decision->asked_model = read->model;
    }
    return decision;
}

Expected<Decision, ProtocolRefusal> decide_protocol_candidate(const Config& config, Endpoint endpoint,
                                                              const http_server::RequestHead& head,
                                                              const std::string& body, std::string_view model) {
    auto read = read_protocol_body(body);
    if (!read) {
        return Unexpected{ProtocolRefusal{400, std::move(read).error()}};
    }
    auto decision = decide_for_model(config, endpoint, head, with_model(body, *read, model), std::string(model),
                                     read->stream, {});
    if (decision) {
        decision->asked_model = read->model;
    }
    return decision;
}

}  // namespace tovarlen
