#include "decide/chat_decision.hpp"

#include <fmt/format.h>

#include "decide/aliases.hpp"
#include "decide/chat_routing.hpp"
#include "intent/fast_classifier.hpp"
#include "types/chat_codec.hpp"

namespace tovarlen {
namespace {

using logging::Level;

// The authorization, when there is one; and an uncompressed answer, whose tokens can be read.
http_client::Headers outbound_headers(const std::optional<std::string>& authorization) {
    http_client::Headers headers;
    if (authorization) {
        headers.push_back({"authorization", *authorization});
    }
    headers.push_back({"accept-encoding", "identity"});
    return headers;
}

// The decision's first line: the request as it arrived.
LogLine request_line(const ChatCompletionRequest& request, bool stream, bool bypass) {
    return {Level::Info, fmt::format(FMT_STRING("Chat completion request: model={}, messages={}, stream={}, bypass={}"),
                                     request.model, request.messages.size(), stream, bypass)};
}

// The request to an upstream, with the authorization the upstream's rule gives it.
OutboundRequest upstream_request(const UpstreamSelection& selection, const ChatCompletionRequest& request,
                                 const OutboundAuthorization& authorization,
                                 http_client::TimeLimit limit = http_client::TimeLimit::WholeRequest) {
    return {outbound_chat_url(selection), http_client::request_body(encode_chat_request(request)),
            outbound_headers(authorization.value), limit, std::nullopt};
}

// The request as it stands, whole, to the upstream its model resolves to; without
// classification or shaping, this is all a bypass request needs.
Decision decide_upstream(const Config& config, const ChatCompletionRequest& request, const ChatCaller& caller,
                         Route route) {
    std::string model = modified_model_name(request.model);
    const UpstreamSelection selection = resolve_upstream(config, model);
    Decision decision;
    decision.back_end = selection.name;
    decision.request = upstream_request(selection, request, outbound_authorization(selection, caller.authorization));
    decision.client_model = model;
    decision.body_estimate = body_size_estimate(request.messages);
    decision.booking = {Endpoint::Chat, route, std::move(model), false};
    return decision;
}

// The request as it stands to the local model, whole, never with the client's authorization.
Decision decide_local_passthrough(const Config& config, const ChatCompletionRequest& request) {
    std::string model = modified_model_name(request.model);
    Decision decision;
    decision.back_end = kLocalBackEnd;
    decision.request = {config.llm.endpoint, http_client::request_body(encode_chat_request(request, RoleSet::LocalModel)),
                        outbound_headers(std::nullopt), http_client::TimeLimit::WholeRequest, std::nullopt};
    decision.client_model = model;
    decision.booking = {Endpoint::Chat, Route::Local, std::move(model), false};
    return decision;
}

// A short question of a fast-local intent goes to the local model when the conversation, cut to
// the local budget, still holds something: the request is shaped for it and the client's messages
// are returned. Either way the note says what happened.
std::optional<std::vector<ChatMessage>> route_fast_local(const Config& config, ChatCompletionRequest& request,
                                                         bool stream, std::vector<LogLine>& notes) {
    if (config.routing.fast_local_intents.empty()) {
        return std::nullopt;  // no intent is routed locally: nothing to classify
    }
    const IntentClassification classification = FastClassifier{}.classify_fast(request.messages);
    if (!is_fast_local(classification, config)) {
        return std::nullopt;
    }
    const std::string_view flow = stream ? "" : " (non-stream)";
    const std::size_t before = request.messages.size();
    std::vector<ChatMessage> cut = local_budget_cut(request.messages, config);
    if (cut.empty()) {
        notes.push_back({Level::Info, fmt::format(FMT_STRING("Fast routing{}: intent={} conf={:.2f} \u2014 all {} messages "
                                                             "exceed local budget, falling back{}"),
                                                  flow, intent_name(classification.intent), classification.confidence,
                                                  before, stream ? " to remote" : "")});
        return std::nullopt;
    }
    notes.push_back({Level::Info, fmt::format(FMT_STRING("Fast routing{}: intent={} conf={:.2f} \u2192 local LLM, "
                                                         "messages {}/{}"),
                                              flow, intent_name(classification.intent), classification.confidence,
                                              cut.size(), before)});
    return shape_local_request(request, std::move(cut), config);
}

Decision decide_non_stream(const Config& config, ChatCompletionRequest request, const ChatCaller& caller,
                           std::vector<LogLine>& notes) {
    if (is_local_model_request(request, config) || route_fast_local(config, request, false, notes)) {
        return decide_local_passthrough(config, request);
    }
    return decide_upstream(config, request, caller, Route::Remote);
}

ChatDecision decide_stream(const Config& config, ChatCompletionRequest request, const ChatCaller& caller,
                           std::vector<LogLine>& notes) {
    std::string model = modified_model_name(request.model);
    // The client's messages, set aside only when shaping replaces them (otherwise the request still
    // holds them), so that no streamed conversation is copied for a fallback that rarely comes.
    std::optional<std::vector<ChatMessage>> client_messages;
    if (!is_local_model_request(request, config)) {
        client_messages = route_fast_local(config, request, true, notes);
    }
    const bool local = is_local_model_request(request, config);
    if (!request.stream_options) {
        request.stream_options = StreamOptions{true};  // so that the back end reports usage at the end
    }

    Decision decision;
    if (local) {
        decision.back_end = kLocalBackEnd;
        decision.request = {config.llm.endpoint, http_client::request_body(encode_chat_request(request, RoleSet::LocalModel)),
                            outbound_headers(std::nullopt), http_client::TimeLimit::Silence, std::nullopt};
    } else {
        const UpstreamSelection selection = resolve_upstream(config, request.model);
        decision.back_end = selection.name;
        decision.request = upstream_request(selection, request, outbound_authorization(selection, caller.authorization),
                                            http_client::TimeLimit::Silence);
        decision.probe_target = probe_target(selection.url);
    }
    decision.body_estimate = body_size_estimate(request.messages);
    decision.client_model = model;
    decision.booking = {Endpoint::Chat, local ? Route::Local : Route::Remote, local ? config.llm.model : model, true};

    ChatDecision chat{std::move(decision), std::nullopt};
    if (local) {
        chat.fallback = FallbackBasis{std::move(request), std::move(client_messages), std::move(model), {}};
    }
    return chat;
}

}  // namespace

ChatCaller chat_caller(const http_server::Headers& headers) {
    return {client_authorization(headers), bypass_requested(headers)};
}

namespace {

// Routes, shapes and encodes a request whose model is settled, after `notes`.
ChatDecision decide_routed(const Config& config, ChatCompletionRequest request, const ChatCaller& caller,
                           std::string asked_model, std::vector<LogLine> notes) {
    const bool stream = request.stream.value_or(false);
    // The bypass header steers only requests that do not stream.
    ChatDecision chat;
    if (stream) {
        chat = decide_stream(config, std::move(request), caller, notes);
    } else if (caller.bypass) {
        chat.decision = decide_upstream(config, request, caller, Route::Bypass);
    } else {
        chat.decision = decide_non_stream(config, std::move(request), caller, notes);
    }
    chat.decision.notes = std::move(notes);
    if (chat.fallback) {
        chat.fallback->asked_model = asked_model;  // the stream's decision saw only the alias
    }
    chat.decision.asked_model = std::move(asked_model);
    return chat;
}

}  // namespace

ChatDecision decide_chat(const Config& config, ChatCompletionRequest request, const ChatCaller& caller) {
    std::vector<LogLine> notes;
    std::string asked_model = request.model;
    if (const auto alias = aliased_model(config.aliases, request.model)) {
        notes.push_back(alias_line(request.model, *alias));
        request.model = std::string(*alias);
    }
    notes.push_back(request_line(request, request.stream.value_or(false), caller.bypass));
    return decide_routed(config, std::move(request), caller, std::move(asked_model), std::move(notes));
}

ChatDecision decide_chat_candidate(const Config& config, ChatCompletionRequest request, const ChatCaller& caller,
                                   std::string_view model) {
    std::string asked_model = request.model;
    request.model = std::string(model);
    return decide_routed(config, std::move(request), caller, std::move(asked_model), {});
}

Decision decide_fallback(const Config& config, FallbackBasis basis, const ChatCaller& caller) {
    ChatCompletionRequest& request = basis.request;
    const UpstreamSelection selection = resolve_upstream(config, basis.model);
    const OutboundAuthorization authorization = outbound_authorization(selection, caller.authorization);
    request.model = basis.model;
    if (basis.client_messages) {
        request.messages = std::move(*basis.client_messages);
    }
    Decision decision;
    decision.back_end = selection.name;
    decision.request = upstream_request(selection, request, authorization, http_client::TimeLimit::Silence);
    decision.notes = {
        {Level::Error, fmt::format(FMT_STRING("Context overflow \u2014 falling back to remote for model={}"), basis.model)},
        {Level::Error, fmt::format(FMT_STRING("Fallback request: url={} model={} auth_source={}"), decision.request.url,
                                   request.model, authorization.source)},
    };
    decision.client_model = basis.model;
    decision.asked_model = basis.asked_model;
    decision.booking = {Endpoint::Chat, Route::Fallback, std::move(basis.model), true};
    return decision;
}

}  // namespace tovarlen
