/*
 * Takes a decoded chat request and picks where it goes: streaming requests to their own flow,
 * bypass requests straight to the upstream, and the rest to the local model or the upstream, by
 * the request, the configuration and a quick classification. The non-streaming flows end in
 * relay_whole_answer and differ in the route, target, headers and body they give it. The request
 * is moved from flow to flow, so each step reads what it needs before handing it on.
 */
#include "intent/fast_classifier.hpp"
#include "logging/log.hpp"
#include "server/chat_flows.hpp"
#include "server/flow_support.hpp"
#include "server/routing.hpp"
#include "types/chat_codec.hpp"

namespace tovarlen {
namespace {

// The request to a remote upstream: the selection's URL and the outbound authorization.
BackEndRequest remote_request(const UpstreamSelection& selection, const ChatCompletionRequest& request,
                              const std::optional<std::string>& client_authorization) {
    // The client's own authorization is only an input here: outbound_authorization decides what is
    // sent, and when it yields no value, no header is added.
    return {outbound_chat_url(selection), encode_chat_request(request),
            authorization_headers(outbound_authorization(selection, client_authorization).value)};
}

}  // namespace

boost::asio::awaitable<FlowResult> chat_completions_handler(FlowContext& context, const http_server::Headers& headers,
                                                            ChatCompletionRequest request) {
    std::optional<std::string> authorization = client_authorization(headers);
    // Counted before the dispatch, so a request that fails later is counted too.
    context.counters.count_request();
    const bool bypass = bypass_requested(headers);
    // A request that leaves out `stream` is served whole.
    const bool stream = request.stream.value_or(false);
    TOVARLEN_LOG_INFO(kServerTarget, "Chat completion request: model={}, messages={}, stream={}, bypass={}",
                      request.model, request.messages.size(), stream, bypass);
    // The bypass header steers only requests that do not stream.
    if (stream) {
        co_return co_await stream_chat_completions(context, std::move(request), std::move(authorization));
    }
    if (bypass) {
        co_return co_await upstream_passthrough(context, std::move(request), std::move(authorization));
    }
    co_return co_await non_stream_chat_completions(context, std::move(request), std::move(authorization));
}

boost::asio::awaitable<FlowResult> upstream_passthrough(FlowContext& context, ChatCompletionRequest request,
                                                        std::optional<std::string> client_authorization) {
    std::string model = modified_model_name(request.model);
    const UpstreamSelection selection = resolve_upstream(context.app.config, model);
    // The body estimate is 0 because a bypass request that cannot be sent writes no log line to
    // show it in.
    co_return co_await relay_whole_answer(context, Route::Bypass, std::move(model),
                                          remote_request(selection, request, client_authorization), 0);
}

boost::asio::awaitable<FlowResult> non_stream_chat_completions(FlowContext& context, ChatCompletionRequest request,
                                                               std::optional<std::string> client_authorization) {
    const Config& config = context.app.config;
    const IntentClassification classification = FastClassifier{}.classify_fast(request.messages);
    // Tested before the classification is used: a request for the local model goes there as it is,
    // without the budget cut.
    if (is_local_model_request(request, config)) {
        co_return co_await local_llm_passthrough(context, std::move(request));
    }
    if (is_fast_local(classification, config)) {
        const std::size_t before = request.messages.size();
        std::vector<ChatMessage> cut = local_budget_cut(request.messages, config);
        // With 12 messages and a cut of 5, the log shows 5/12 and the shaped request goes to the
        // local model. An empty cut skips the shaping and falls through to the remote upstream
        // below.
        if (!cut.empty()) {
            TOVARLEN_LOG_INFO(kServerTarget, "Fast routing (non-stream): intent={} conf={:.2f} \u2192 local LLM, messages {}/{}",
                              intent_name(classification.intent), classification.confidence, cut.size(), before);
            shape_local_request(request, std::move(cut), config);
            co_return co_await local_llm_passthrough(context, std::move(request));
        }
        TOVARLEN_LOG_INFO(kServerTarget,
                          "Fast routing (non-stream): intent={} conf={:.2f} \u2014 all {} messages exceed local budget, falling back",
                          intent_name(classification.intent), classification.confidence, before);
    }
    std::string model = modified_model_name(request.model);
    const UpstreamSelection selection = resolve_upstream(config, model);
    // Needed only for the log line of a remote request that could not be sent.
    const std::uint64_t estimate = body_size_estimate(request.messages);
    co_return co_await relay_whole_answer(context, Route::Remote, std::move(model),
                                          remote_request(selection, request, client_authorization), estimate);
}

// Serves both the direct request for the local model and the fast-routed one, which arrives
// already cut and shaped. Both are encoded with the local model's role set.
boost::asio::awaitable<FlowResult> local_llm_passthrough(FlowContext& context, ChatCompletionRequest request) {
    // The local model never receives the client's authorization.
    co_return co_await relay_whole_answer(
        context, Route::Local, modified_model_name(request.model),
        {context.app.config.llm.endpoint, encode_chat_request(request, RoleSet::LocalModel), {}}, 0);
}

}  // namespace tovarlen
