#include "handlers/chat_flows.hpp"
#include "logging/log.hpp"
#include "relay/flow_support.hpp"
#include "relay/status_text.hpp"
#include "text/utf8.hpp"

namespace tovarlen {
namespace {

// A local model's refusal is a short error text; a longer one is not read on.
constexpr std::size_t kMaxRefusalBytes = 64 * 1024;
// What of a body a log line shows.
constexpr std::size_t kLoggedBodyBytes = 2048;

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

// The whole body of an answer, or nothing when it cannot be read.
boost::asio::awaitable<std::string> read_body_or_empty(BackEndAnswer& answer, std::size_t limit) {
    auto body = co_await answer.read_all(limit);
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

// Whether a local model's refusal says that the conversation does not fit its context.
bool speaks_of_context(std::string_view body) {
    const std::string text = from_utf8_lossy(body);
    return text.find("exceed") != std::string::npos || text.find("context") != std::string::npos;
}

boost::asio::awaitable<FlowResult> fall_back_to_remote(WorkerContext& context, FallbackBasis basis,
                                                       const ChatCaller& caller, Exchange exchange) {
    Decision decision = decide_fallback(context.app.config, std::move(basis), caller);
    continue_exchange(context, decision, exchange);
    auto answer = co_await send(context, decision, exchange);
    if (!answer) {
        co_return Unexpected{std::move(answer).error()};
    }
    const int status = (*answer)->status();
    if (is_success(status)) {
        TOVARLEN_LOG_ERROR(kServerTarget, "Fallback to remote succeeded: status={}", status_text(status));
        co_return relay_stream(context, decision, std::move(*answer), std::move(exchange));
    }
    std::string body = co_await read_body_or_empty(**answer, BackEndAnswer::kMaxWholeBody);
    TOVARLEN_LOG_ERROR(kServerTarget, "Fallback to remote failed: status={} body={}", status_text(status),
                       loggable_body(body));
    co_return relay_read_answer(context, decision, **answer, std::move(body), exchange);
}

}  // namespace

boost::asio::awaitable<FlowResult> stream_chat_completions(WorkerContext& context, ChatDecision chat,
                                                           const ChatCaller& caller) {
    Decision& decision = chat.decision;
    Exchange exchange = begin_exchange(context, decision);
    auto answer = co_await send(context, decision, exchange);
    if (!answer) {
        co_return Unexpected{std::move(answer).error()};
    }
    const int status = (*answer)->status();
    const bool local = decision.booking.route == Route::Local;
    if (status == 400 && local) {
        std::string body = co_await read_body_or_empty(**answer, kMaxRefusalBytes);
        TOVARLEN_LOG_ERROR(kServerTarget, "Local LLM 400 (model={}): {}", decision.logged_model, loggable_body(body));
        if (!speaks_of_context(body)) {
            co_return relay_read_answer(context, decision, **answer, std::move(body), exchange);
        }
        co_return co_await fall_back_to_remote(context, std::move(*chat.fallback), caller, std::move(exchange));
    }
    if (!is_success(status)) {
        TOVARLEN_LOG_ERROR(kServerTarget, "Stream upstream returned non-2xx: {} (model={} local={})", status_text(status),
                           decision.logged_model, local);
    }
    co_return relay_stream(context, decision, std::move(*answer), std::move(exchange));
}

}  // namespace tovarlen
