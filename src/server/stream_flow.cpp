/*
 * Answers a streamed chat request from either the local model or a remote upstream. The request is
 * classified, perhaps cut down and reshaped for the local model, then counted, encoded and sent,
 * and the answer goes back through a tap that counts its tokens. A local 400 is the special case:
 * its body is read before anything reaches the client, and if it speaks of a conversation that is
 * too long, the request is sent once more, to the remote upstream. For that second attempt the
 * client's own messages and model name must outlive the shaping.
 */
#include "intent/fast_classifier.hpp"
#include "logging/log.hpp"
#include "server/chat_flows.hpp"
#include "server/flow_support.hpp"
#include "server/relayed_headers.hpp"
#include "server/responses.hpp"
#include "server/routing.hpp"
#include "server/sse_tap_stream.hpp"
#include "server/status_text.hpp"
#include "text/utf8.hpp"
#include "types/chat_codec.hpp"

namespace tovarlen {
namespace {

// A local model's refusal is a short error text; a longer one is not read on.
constexpr std::size_t kMaxRefusalBytes = 64 * 1024;
// What of a body a log line shows.
constexpr std::size_t kLoggedBodyBytes = 2048;

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

// The back end's stream through the tap, with the event-stream headers. The exchange began at
// `start`; its first byte goes out now.
http_server::Response event_stream(std::unique_ptr<BackEndAnswer> upstream, Counters::Shard& counters,
                                   std::string tap_model, Route route, std::chrono::steady_clock::time_point start) {
    http_server::Response response;
    // The status is passed on as it is, because non-2xx answers also take this way to the client.
    response.status = upstream->status();
    response.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}, {"x-accel-buffering", "no"}};
    add_relayed_headers(response.headers, upstream->headers(), route);
    counters.measure([&](Metrics& metrics) {
        metrics.count_stream_head(route, response.status, std::chrono::steady_clock::now() - start);
    });
    // The answer is moved into the tap here, so its status and headers have to be read above. The
    // tap books tokens under tap_model, which should be the name the request was counted under, or
    // one model's requests and tokens land in two entries.
    response.stream = std::make_unique<SseTapStream>(std::move(upstream), counters, std::move(tap_model), route, start);
    return response;
}

// The whole body of an answer, or nothing when it cannot be read.
boost::asio::awaitable<std::string> read_body_or_empty(BackEndAnswer& answer, std::size_t limit) {
    // A failed read looks the same as an empty body to the callers. For a local 400 this means
    // that neither overflow word is found and the refusal is relayed with an empty body.
    auto body = co_await answer.read_all(limit);
    co_return body ? std::move(*body) : std::string();
}

// A body as a log line shows it: text, cut at 2 KiB with the full size said.
std::string loggable_body(std::string_view body) {
    if (body.size() <= kLoggedBodyBytes) {
        return from_utf8_lossy(body);
    }
    // The cut is made by bytes and may split a character, so the conversion to valid text comes
    // after it. A body of 5000 bytes shows its first 2048, followed by the note that there are
    // 5000 in all.
    return from_utf8_lossy(body.substr(0, kLoggedBodyBytes)) + "\u2026 (" + std::to_string(body.size()) +
           " bytes in all)";
}

// A refusal relayed as it came, with the status and body already read.
http_server::Response relayed_refusal(std::string body, const BackEndAnswer& upstream, Route route,
                                      Counters::Shard& counters, std::chrono::steady_clock::time_point start) {
    counters.measure([&](Metrics& metrics) {
        metrics.count_answer(route, upstream.status(), std::chrono::steady_clock::now() - start);
    });
    http_server::Response response = json_response(upstream.status(), std::move(body));
    add_relayed_headers(response.headers, upstream.headers(), route);
    return response;
}

// The local model refused the conversation as too long: send the client's own request to the
// remote upstream of the client's model instead.
boost::asio::awaitable<FlowResult> fall_back_to_remote(FlowContext& context, ChatCompletionRequest request,
                                                       const std::string& model, std::vector<ChatMessage> client_messages,
                                                       const std::optional<std::string>& client_authorization,
                                                       std::chrono::steady_clock::time_point start) {
    TOVARLEN_LOG_ERROR(kServerTarget, "Context overflow \u2014 falling back to remote for model={}", model);
    // The upstream is resolved from the model name set aside before shaping, not from
    // request.model, which may name the local model by now.
    const UpstreamSelection selection = resolve_upstream(context.app.config, model);
    std::string url = outbound_chat_url(selection);
    request.model = model;
    request.messages = std::move(client_messages);
    const OutboundAuthorization authorization = outbound_authorization(selection, client_authorization);
    // Logged before the URL is moved into the exchange, and with the source of the authorization
    // rather than its value.
    TOVARLEN_LOG_ERROR(kServerTarget, "Fallback request: url={} model={} auth_source={}", url, request.model,
                       authorization.source);
    // Uses the start of the first attempt, so the times measured for the fallback include the
    // local model's refusal.
    auto answer = co_await send(context,
                                Exchange{Route::Fallback,
                                         {std::move(url), encode_chat_request(request),
                                          authorization_headers(authorization.value), http_client::TimeLimit::Silence},
                                         model, 0, SendFailureLine::None, "Fallback to remote failed: ", std::nullopt},
                                start);
    if (!answer) {
        co_return Unexpected{std::move(answer).error()};
    }
    const int status = (*answer)->status();
    // From here the remote answer is final: success is streamed, and a refusal is read whole,
    // logged and relayed with the remote status. There is no third attempt.
    if (is_success(status)) {
        TOVARLEN_LOG_ERROR(kServerTarget, "Fallback to remote succeeded: status={}", status_text(status));
        co_return event_stream(std::move(*answer), context.counters, model, Route::Fallback, start);
    }
    std::string body = co_await read_body_or_empty(**answer, BackEndAnswer::kMaxWholeBody);
    TOVARLEN_LOG_ERROR(kServerTarget, "Fallback to remote failed: status={} body={}", status_text(status),
                       loggable_body(body));
    co_return relayed_refusal(std::move(body), **answer, Route::Fallback, context.counters, start);
}

}  // namespace

// Works on its own copy of the request, which shaping may rewrite in place. The result is an error
// only when a send fails; a refusal by a back end is still a response.
boost::asio::awaitable<FlowResult> stream_chat_completions(FlowContext& context, ChatCompletionRequest request,
                                                           std::optional<std::string> client_authorization) {
    const Config& config = context.app.config;
    // Taken before shaping can change request.model. The log lines, the remote statistics and the
    // fallback rely on this name.
    const std::string model = modified_model_name(request.model);
    // The client's messages, set aside only when shaping replaces them (otherwise the request still
    // holds them), so that no streamed conversation is copied for a fallback that rarely comes.
    std::optional<std::vector<ChatMessage>> client_messages;
    const IntentClassification classification = FastClassifier{}.classify_fast(request.messages);

    // Requests that already name the local model skip this block and go out with their messages as
    // they came. For the others, an empty cut means that nothing fits the local budget, and the
    // request stays unshaped.
    if (!is_local_model_request(request, config) && is_fast_local(classification, config)) {
        const std::size_t before = request.messages.size();
        std::vector<ChatMessage> cut = local_budget_cut(request.messages, config);
        if (!cut.empty()) {
            TOVARLEN_LOG_INFO(kServerTarget, "Fast routing: intent={} conf={:.2f} \u2192 local LLM, messages {}/{}",
                              intent_name(classification.intent), classification.confidence, cut.size(), before);
            // Hands back the messages that the cut replaces. They are kept for the fallback, which
            // must send the whole conversation and not the shortened one.
            client_messages = shape_local_request(request, std::move(cut), config);
        } else {
            TOVARLEN_LOG_INFO(kServerTarget,
                              "Fast routing: intent={} conf={:.2f} \u2014 all {} messages exceed local budget, falling back to remote",
                              intent_name(classification.intent), classification.confidence, before);
        }
    }
    // Asked again because shaping may have changed the request. This answer, and not the
    // classification, settles the route for everything below.
    const bool local = is_local_model_request(request, config);

    // Counted before the send, so a request whose send fails is included. A local request is
    // booked under the configured model's name, the same one the tap gets at the end, which keeps
    // its request and its tokens in one entry.
    context.counters.update([&](Stats& stats) {
        if (local) {
            stats.record_llm_stream(config.llm.model);
        } else {
            stats.record_stream(model);
        }
    });
    const auto start = std::chrono::steady_clock::now();

    // Starts out as a local exchange: the configured endpoint and no headers. The remote case
    // overwrites the URL and headers below, and the body is filled in last, once the request has
    // its final form.
    Exchange exchange{local ? Route::Local : Route::Remote,
                      {config.llm.endpoint, {}, {}, http_client::TimeLimit::Silence},
                      model,
                      0,
                      local ? SendFailureLine::StreamLocal : SendFailureLine::StreamRemote,
                      "Failed to call upstream: ",
                      std::nullopt};
    if (!local) {
        const UpstreamSelection selection = resolve_upstream(config, request.model);
        exchange.request.url = outbound_chat_url(selection);
        exchange.request.headers =
            authorization_headers(outbound_authorization(selection, client_authorization).value);
        exchange.probe_target = probe_target(selection.url);
    }
    // Options sent by the client are kept; only missing ones are filled in. This has to happen
    // before the body is encoded, or they would not be part of it.
    if (!request.stream_options) {
        request.stream_options = StreamOptions{true};
    }
    exchange.body_estimate = body_size_estimate(request.messages);
    // The request is encoded without being moved from, since a local refusal may still need it for
    // the fallback.
    exchange.request.body = encode_chat_request(request, local ? RoleSet::LocalModel : RoleSet::Full);

    auto answer = co_await send(context, std::move(exchange), start);
    if (!answer) {
        co_return Unexpected{std::move(answer).error()};
    }
    const int status = (*answer)->status();
    // Only a local 400 is held back and read. Any other status, and a 400 from a remote upstream,
    // goes straight to the stream at the end.
    if (status == 400 && local) {
        std::string body = co_await read_body_or_empty(**answer, kMaxRefusalBytes);
        TOVARLEN_LOG_ERROR(kServerTarget, "Local LLM 400 (model={}): {}", model, loggable_body(body));
        const std::string text = from_utf8_lossy(body);
        // The overflow is recognised by its wording, and case matters. A 400 saying "maximum
        // context length is 4096 tokens" leads to the fallback, while "invalid temperature" is
        // relayed to the client as it came.
        if (text.find("exceed") == std::string::npos && text.find("context") == std::string::npos) {
            co_return relayed_refusal(std::move(body), **answer, Route::Local, context.counters, start);
        }
        // When shaping took place the original messages come from client_messages, otherwise they
        // are still in the request. They are taken out in a statement of their own because the
        // request itself is moved in the next call.
        std::vector<ChatMessage> messages = client_messages ? std::move(*client_messages) : std::move(request.messages);
        co_return co_await fall_back_to_remote(context, std::move(request), model, std::move(messages),
                                               client_authorization, start);
    }
    // This only logs. The answer still goes to the client below, with its own status and through
    // the same tap.
    if (!is_success(status)) {
        TOVARLEN_LOG_ERROR(kServerTarget, "Stream upstream returned non-2xx: {} (model={} local={})", status_text(status),
                           model, local);
    }
    co_return event_stream(std::move(*answer), context.counters, local ? config.llm.model : model,
                           local ? Route::Local : Route::Remote, start);
}

}  // namespace tovarlen
