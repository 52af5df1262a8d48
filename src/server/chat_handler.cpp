#include <mutex>

#include "intent/fast_classifier.hpp"
#include "logging/log.hpp"
#include "server/chat_flows.hpp"
#include "server/flow_support.hpp"
#include "server/relayed_headers.hpp"
#include "server/responses.hpp"
#include "server/routing.hpp"
#include "server/status_text.hpp"
#include "server/token_usage.hpp"
#include "types/chat_codec.hpp"

namespace tovarlen {

boost::asio::awaitable<FlowResult> chat_completions_handler(std::shared_ptr<const AppState> state,
                                                            const http_server::Headers& headers,
                                                            ChatCompletionRequest request) {
    std::optional<std::string> authorization = client_authorization(headers);
    state->requests_processed->fetch_add(1);
    const bool bypass = bypass_requested(headers);
    const bool stream = request.stream.value_or(false);
    TOVARLEN_LOG_INFO(kServerTarget, "Chat completion request: model={}, messages={}, stream={}, bypass={}",
                      request.model, request.messages.size(), stream, bypass);
    // The bypass header steers only requests that do not stream.
    if (stream) {
        co_return co_await stream_chat_completions(std::move(state), std::move(request), std::move(authorization));
    }
    if (bypass) {
        co_return co_await upstream_passthrough(std::move(state), std::move(request), std::move(authorization));
    }
    co_return co_await non_stream_chat_completions(std::move(state), std::move(request), std::move(authorization));
}

boost::asio::awaitable<FlowResult> upstream_passthrough(std::shared_ptr<const AppState> state,
                                                        ChatCompletionRequest request,
                                                        std::optional<std::string> client_authorization) {
    const std::string model = modified_model_name(request.model);
    const UpstreamSelection selection = resolve_upstream(state->config, model);
    const OutboundAuthorization authorization = outbound_authorization(selection, client_authorization);
    auto response = co_await state->http_client.post(outbound_chat_url(selection), encode_chat_request(request),
                                                     authorization_headers(authorization.value));
    if (!response) {
        co_return Unexpected{Error::upstream("Failed to call upstream: " + response.error().display())};
    }
    const int status = response->status();
    auto body = co_await response->read_all();
    if (!body) {
        co_return Unexpected{Error::upstream("Failed to read upstream response: " + body.error().display())};
    }
    const TokenUsage usage = read_token_usage(*body).value_or(TokenUsage{});
    {
        std::unique_lock lock(state->stats->mutex);
        state->stats->stats.record_bypass(model);
        state->stats->stats.add_bypass_usage(model, usage.prompt.value_or(0), usage.completion.value_or(0));
    }
    http_server::Response answer = json_response(status, std::move(*body));
    add_relayed_headers(answer.headers, response->headers(), Route::Bypass);
    co_return answer;
}

namespace {

boost::asio::awaitable<FlowResult> remote_chat_completions(std::shared_ptr<const AppState> state,
                                                           ChatCompletionRequest request,
                                                           std::optional<std::string> client_authorization) {
    const std::string model = modified_model_name(request.model);
    const UpstreamSelection selection = resolve_upstream(state->config, model);
    const OutboundAuthorization authorization = outbound_authorization(selection, client_authorization);
    const std::uint64_t estimate = body_size_estimate(request.messages);
    const auto start = std::chrono::steady_clock::now();
    auto response = co_await state->http_client.post(outbound_chat_url(selection), encode_chat_request(request),
                                                     authorization_headers(authorization.value));
    if (!response && co_await client_went_away()) {
        co_return Unexpected{Error::upstream("Failed to call upstream: " + response.error().display())};
    }
    if (!response) {
        const http_client::HttpError& error = response.error();
        TOVARLEN_LOG_ERROR(kServerTarget,
                           "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}",
                           model, seconds_since(start), estimate, error.is_connect(), error.is_timeout(),
                           error_chain(error));
        co_return Unexpected{Error::upstream("Failed to call upstream: " + error.display())};
    }
    const int status = response->status();
    auto body = co_await response->read_all();
    if (!body) {
        co_return Unexpected{Error::upstream("Failed to read upstream response: " + body.error().display())};
    }
    if (auto usage = read_token_usage(*body)) {
        std::unique_lock lock(state->stats->mutex);
        state->stats->stats.record_remote(model, usage->prompt.value_or(0), usage->completion.value_or(0));
    }
    TOVARLEN_LOG_INFO(kServerTarget, "Non-stream complete (model={} elapsed={:.1f}s status={})", model,
                      seconds_since(start), status_text(status));
    http_server::Response answer = json_response(status, std::move(*body));
    add_request_id(answer.headers, response->headers());
    add_relayed_headers(answer.headers, response->headers(), Route::Remote);
    co_return answer;
}

}  // namespace

boost::asio::awaitable<FlowResult> non_stream_chat_completions(std::shared_ptr<const AppState> state,
                                                               ChatCompletionRequest request,
                                                               std::optional<std::string> client_authorization) {
    const IntentClassification classification = FastClassifier{}.classify_fast(request.messages);
    if (is_local_model_request(request, state->config)) {
        co_return co_await local_llm_passthrough(std::move(state), std::move(request));
    }
    if (is_fast_local(classification, state->config)) {
        const std::size_t before = request.messages.size();
        std::vector<ChatMessage> cut = local_budget_cut(request.messages, state->config);
        if (!cut.empty()) {
            TOVARLEN_LOG_INFO(kServerTarget, "Fast routing (non-stream): intent={} conf={:.2f} \u2192 local LLM, messages {}/{}",
                              intent_name(classification.intent), classification.confidence, cut.size(), before);
            shape_local_request(request, std::move(cut), state->config);
            co_return co_await local_llm_passthrough(std::move(state), std::move(request));
        }
        TOVARLEN_LOG_INFO(kServerTarget,
                          "Fast routing (non-stream): intent={} conf={:.2f} \u2014 all {} messages exceed local budget, falling back",
                          intent_name(classification.intent), classification.confidence, before);
    }
    co_return co_await remote_chat_completions(std::move(state), std::move(request), std::move(client_authorization));
}

boost::asio::awaitable<FlowResult> local_llm_passthrough(std::shared_ptr<const AppState> state,
                                                         ChatCompletionRequest request) {
    const std::string model = modified_model_name(request.model);
    const auto start = std::chrono::steady_clock::now();
    // The local model never receives the client's authorization.
    auto response = co_await state->http_client.post(state->config.llm.endpoint,
                                                     encode_chat_request(request, RoleSet::LocalModel), {});
    if (!response && co_await client_went_away()) {
        co_return Unexpected{Error::upstream("Failed to call local LLM: " + response.error().display())};
    }
    if (!response) {
        const http_client::HttpError& error = response.error();
        TOVARLEN_LOG_ERROR(kServerTarget, "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", model,
                           seconds_since(start), error.is_connect(), error.is_timeout(), error_chain(error));
        co_return Unexpected{Error::upstream("Failed to call local LLM: " + error.display())};
    }
    const int status = response->status();
    auto body = co_await response->read_all();
    if (!body) {
        co_return Unexpected{Error::upstream("Failed to read local LLM response: " + body.error().display())};
    }
    if (auto usage = read_token_usage(*body)) {
        std::unique_lock lock(state->stats->mutex);
        state->stats->stats.record_llm(model, usage->prompt.value_or(0), usage->completion.value_or(0));
    }
    TOVARLEN_LOG_INFO(kServerTarget, "Local LLM complete (model={} elapsed={:.1f}s)", model, seconds_since(start));
    http_server::Response answer = json_response(status, std::move(*body));
    add_relayed_headers(answer.headers, response->headers(), Route::Local);
    co_return answer;
}

}  // namespace tovarlen
