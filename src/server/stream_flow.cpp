#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "intent/fast_classifier.hpp"
#include "logging/log.hpp"
#include "server/chat_flows.hpp"
#include "server/flow_support.hpp"
#include "server/probe.hpp"
#include "server/relayed_headers.hpp"
#include "server/responses.hpp"
#include "server/routing.hpp"
#include "server/sse_tap_stream.hpp"
#include "server/status_text.hpp"
#include "text/utf8.hpp"
#include "types/chat_codec.hpp"

namespace tovarlen {
namespace {

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

// The back end's stream through the tap, with the event-stream headers.
http_server::Response event_stream(http_client::Response upstream, const std::shared_ptr<const AppState>& state,
                                   std::string tap_model, Route route) {
    http_server::Response response;
    response.status = upstream.status();
    response.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}, {"x-accel-buffering", "no"}};
    add_relayed_headers(response.headers, upstream.headers(), route);
    response.stream =
        std::make_unique<SseTapStream>(std::move(upstream), state->stats, std::move(tap_model), route == Route::Local);
    return response;
}

// A local model's refusal is a short error text; a longer one is not read on.
constexpr std::size_t kMaxRefusalBytes = 64 * 1024;
// What of a body a log line shows.
constexpr std::size_t kLoggedBodyBytes = 2048;

// The whole body of an answer, or nothing when it cannot be read.
boost::asio::awaitable<std::string> read_body_or_empty(http_client::Response& response,
                                                       std::size_t limit = http_client::Response::kMaxWholeBody) {
    auto body = co_await response.read_all(limit);
    co_return body ? std::move(*body) : std::string();
}

// A body as a log line shows it: text, cut at 2 KiB with the full size said.
std::string loggable_body(std::string_view body) {
    if (body.size() <= kLoggedBodyBytes) {
        return from_utf8_lossy(body);
    }
    return from_utf8_lossy(body.substr(0, kLoggedBodyBytes)) + "\u2026 (" + std::to_string(body.size()) +
           " bytes in all)";
}

// A refusal relayed as it came, with the status and body already read.
http_server::Response relayed_refusal(int status, std::string body, const http_client::Response& upstream, Route route) {
    http_server::Response response = json_response(status, std::move(body));
    add_relayed_headers(response.headers, upstream.headers(), route);
    return response;
}

// The local model refused the conversation as too long: send the client's own request to the
// remote upstream of the client's model instead.
boost::asio::awaitable<FlowResult> fall_back_to_remote(std::shared_ptr<const AppState> state,
                                                       ChatCompletionRequest request, const std::string& model,
                                                       std::vector<ChatMessage> client_messages,
                                                       const std::optional<std::string>& client_authorization) {
    TOVARLEN_LOG_ERROR(kServerTarget, "Context overflow \u2014 falling back to remote for model={}", model);
    const UpstreamSelection selection = resolve_upstream(state->config, model);
    const std::string url = outbound_chat_url(selection);
    request.model = model;
    request.messages = std::move(client_messages);
    const OutboundAuthorization authorization = outbound_authorization(selection, client_authorization);
    TOVARLEN_LOG_ERROR(kServerTarget, "Fallback request: url={} model={} auth_source={}", url, request.model,
                       authorization.source);
    auto response = co_await state->http_client.post(url, encode_chat_request(request),
                                                     authorization_headers(authorization.value),
                                                     http_client::TimeLimit::Silence);
    if (!response) {
        co_return Unexpected{Error::upstream("Fallback to remote failed: " + response.error().display())};
    }
    const int status = response->status();
    if (is_success(status)) {
        TOVARLEN_LOG_ERROR(kServerTarget, "Fallback to remote succeeded: status={}", status_text(status));
        co_return event_stream(std::move(*response), state, model, Route::Fallback);
    }
    std::string body = co_await read_body_or_empty(*response);
    TOVARLEN_LOG_ERROR(kServerTarget, "Fallback to remote failed: status={} body={}", status_text(status),
                       loggable_body(body));
    co_return relayed_refusal(status, std::move(body), *response, Route::Fallback);
}

}  // namespace

boost::asio::awaitable<FlowResult> stream_chat_completions(std::shared_ptr<const AppState> state,
                                                           ChatCompletionRequest request,
                                                           std::optional<std::string> client_authorization) {
    const Config& config = state->config;
    const std::string model = modified_model_name(request.model);
    // The client's messages, set aside only when shaping replaces them (otherwise the request still
    // holds them), so that no streamed conversation is copied for a fallback that rarely comes.
    std::optional<std::vector<ChatMessage>> client_messages;
    const IntentClassification classification = FastClassifier{}.classify_fast(request.messages);

    if (!is_local_model_request(request, config) && is_fast_local(classification, config)) {
        const std::size_t before = request.messages.size();
        std::vector<ChatMessage> cut = local_budget_cut(request.messages, config);
        if (!cut.empty()) {
            TOVARLEN_LOG_INFO(kServerTarget, "Fast routing: intent={} conf={:.2f} \u2192 local LLM, messages {}/{}",
                              intent_name(classification.intent), classification.confidence, cut.size(), before);
            client_messages = shape_local_request(request, std::move(cut), config);
        } else {
            TOVARLEN_LOG_INFO(kServerTarget,
                              "Fast routing: intent={} conf={:.2f} \u2014 all {} messages exceed local budget, falling back to remote",
                              intent_name(classification.intent), classification.confidence, before);
        }
    }
    const bool local = is_local_model_request(request, config);

    {
        std::unique_lock lock(state->stats->mutex);
        if (local) {
            state->stats->stats.record_llm_stream(config.llm.model);
        } else {
            state->stats->stats.record_stream(model);
        }
    }
    const auto start = std::chrono::steady_clock::now();

    std::optional<UpstreamSelection> selection;
    std::string url = config.llm.endpoint;
    std::optional<std::string> authorization;
    if (!local) {
        selection = resolve_upstream(config, request.model);
        url = outbound_chat_url(*selection);
        authorization = outbound_authorization(*selection, client_authorization).value;
    }
    if (!request.stream_options) {
        request.stream_options = StreamOptions{true};
    }
    const std::uint64_t estimate = body_size_estimate(request.messages);

    auto response = co_await state->http_client.post(url,
                                                     encode_chat_request(request, local ? RoleSet::LocalModel : RoleSet::Full),
                                                     authorization_headers(authorization), http_client::TimeLimit::Silence);
    if (!response && co_await client_went_away()) {
        co_return Unexpected{Error::upstream("Failed to call upstream: " + response.error().display())};
    }
    if (!response) {
        const http_client::HttpError& error = response.error();
        if (local) {
            TOVARLEN_LOG_ERROR(kServerTarget, "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
                               model, seconds_since(start), error.is_connect(), error.is_timeout(), error_chain(error));
        } else {
            TOVARLEN_LOG_ERROR(kServerTarget,
                               "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} body={} "
                               "decode={}): {} | debug: {}",
                               model, seconds_since(start), estimate, error.is_connect(), error.is_timeout(),
                               error.is_body(), error.is_decode(), error_chain(error), error.debug());
            probe_upstream(co_await boost::asio::this_coro::executor, probe_target(selection->url));
        }
        co_return Unexpected{Error::upstream("Failed to call upstream: " + error.display())};
    }

    const int status = response->status();
    if (status == 400 && local) {
        std::string body = co_await read_body_or_empty(*response, kMaxRefusalBytes);
        TOVARLEN_LOG_ERROR(kServerTarget, "Local LLM 400 (model={}): {}", model, loggable_body(body));
        const std::string text = from_utf8_lossy(body);
        if (text.find("exceed") == std::string::npos && text.find("context") == std::string::npos) {
            co_return relayed_refusal(400, std::move(body), *response, Route::Local);
        }
        std::vector<ChatMessage> messages = client_messages ? std::move(*client_messages) : std::move(request.messages);
        co_return co_await fall_back_to_remote(std::move(state), std::move(request), model, std::move(messages),
                                               client_authorization);
    }
    if (!is_success(status)) {
        TOVARLEN_LOG_ERROR(kServerTarget, "Stream upstream returned non-2xx: {} (model={} local={})", status_text(status),
                           model, local);
    }
    co_return event_stream(std::move(*response), state, local ? config.llm.model : model,
                           local ? Route::Local : Route::Remote);
}

}  // namespace tovarlen
