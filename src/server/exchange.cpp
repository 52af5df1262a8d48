/*
 * Carries one exchange with a back end from request to relayed answer. relay_whole_answer picks
 * the route's texts, has send() fetch the answer's head, reads the body whole, then counts, logs
 * and builds the response. A failure to send or to read becomes an upstream error for the caller,
 * and enters the metrics only while the client is still there. The counters are the worker's own
 * shard, whose lock is held for one update at a time and never across a co_await.
 */
#include "server/exchange.hpp"

#include <boost/asio/this_coro.hpp>

#include "logging/log.hpp"
#include "server/flow_support.hpp"
#include "server/probe.hpp"
#include "server/responses.hpp"
#include "server/status_text.hpp"
#include "server/token_usage.hpp"

namespace tovarlen {
namespace {

void log_send_failure(const Exchange& exchange, float elapsed, const http_client::HttpError& error) {
    // Has a case for each SendFailureLine and no default, so a compiler can warn when a new value
    // is left out. Only the two remote lines show the body estimate.
    switch (exchange.failure_line) {
        case SendFailureLine::None:
            break;
        case SendFailureLine::NonStreamRemote:
            TOVARLEN_LOG_ERROR(kServerTarget,
                               "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}",
                               exchange.model, elapsed, exchange.body_estimate, error.is_connect(), error.is_timeout(),
                               error_chain(error));
            break;
        case SendFailureLine::NonStreamLocal:
            TOVARLEN_LOG_ERROR(kServerTarget, "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
                               exchange.model, elapsed, error.is_connect(), error.is_timeout(), error_chain(error));
            break;
        case SendFailureLine::StreamLocal:
            TOVARLEN_LOG_ERROR(kServerTarget, "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
                               exchange.model, elapsed, error.is_connect(), error.is_timeout(), error_chain(error));
            break;
        case SendFailureLine::StreamRemote:
            TOVARLEN_LOG_ERROR(kServerTarget,
                               "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} body={} "
                               "decode={}): {} | debug: {}",
                               exchange.model, elapsed, exchange.body_estimate, error.is_connect(), error.is_timeout(),
                               error.is_body(), error.is_decode(), error_chain(error), error.debug());
            break;
    }
}

// The views point at string literals, so they stay valid however long the coroutine is suspended.
struct RouteTexts {
    std::string_view send_failed;
    std::string_view read_failed;
    SendFailureLine failure_line;
};

RouteTexts texts_of(Route route) {
    if (route == Route::Local) {
        return {"Failed to call local LLM: ", "Failed to read local LLM response: ", SendFailureLine::NonStreamLocal};
    }
    // Bypass shares the remote route's error texts but logs no line when sending fails.
    return {"Failed to call upstream: ", "Failed to read upstream response: ",
            route == Route::Bypass ? SendFailureLine::None : SendFailureLine::NonStreamRemote};
}

// Counts a whole answer as its route does: remote and local answers when they are JSON, bypass
// answers always.
void count_usage(Counters::Shard& counters, Route route, const std::string& model, std::string_view body) {
    // A missing half counts as 0: a usage with 12 prompt tokens and no completion figure adds 12
    // and 0.
    const std::optional<TokenUsage> usage = read_token_usage(body);
    if (usage) {
        counters.measure([&](Metrics& metrics) {
            metrics.count_tokens(model, route, usage->prompt.value_or(0), usage->completion.value_or(0));
        });
    }
    if (route == Route::Bypass) {
        // An answer without readable usage is still recorded as a bypass request, with 0 tokens.
        const TokenUsage counted = usage.value_or(TokenUsage{});
        counters.update([&](Stats& stats) {
            stats.record_bypass(model);
            stats.add_bypass_usage(model, counted.prompt.value_or(0), counted.completion.value_or(0));
        });
        // Bypass has to leave here, or the else branch below would record it a second time as
        // remote.
        return;
    }
    if (!usage) {
        return;
    }
    counters.update([&](Stats& stats) {
        if (route == Route::Local) {
            stats.record_llm(model, usage->prompt.value_or(0), usage->completion.value_or(0));
        } else {
            stats.record_remote(model, usage->prompt.value_or(0), usage->completion.value_or(0));
        }
    });
}

}  // namespace

boost::asio::awaitable<Expected<std::unique_ptr<BackEndAnswer>, Error>> send(FlowContext& context, Exchange exchange,
                                                                            std::chrono::steady_clock::time_point start) {
    // Only the request is moved out; the log line, the route and the probe target are still read
    // from `exchange` after a failure.
    auto answer = co_await context.back_end.post(std::move(exchange.request));
    if (answer) {
        co_return std::move(*answer);
    }
    const http_client::HttpError& error = answer.error();
    // A cancelled call also ends up here as an error. The log line, the failure count and the
    // probe are then skipped, but the error is still returned, because the caller needs a result.
    if (!co_await client_went_away()) {
        log_send_failure(exchange, seconds_since(start), error);
        context.counters.measure([&](Metrics& metrics) {
            metrics.count_failure(exchange.route, error, std::chrono::steady_clock::now() - start);
        });
        if (exchange.probe_target) {
            probe_upstream(co_await boost::asio::this_coro::executor, *exchange.probe_target);
        }
    }
    co_return Unexpected{Error::upstream(std::string(exchange.send_failed) + error.display())};
}

boost::asio::awaitable<FlowResult> relay_whole_answer(FlowContext& context, Route route, std::string model,
                                                      BackEndRequest request, std::uint64_t body_estimate) {
    const RouteTexts texts = texts_of(route);
    // Taken once, before sending, so the times in the metrics and the log lines all start at the
    // same point and, for a finished answer, include reading the body.
    const auto start = std::chrono::steady_clock::now();
    // The exchange holds only a view of `model`, so the string must stay in this frame, not moved
    // from, until send() is done.
    auto answer = co_await send(context, Exchange{route, std::move(request), model, body_estimate, texts.failure_line,
                                                  texts.send_failed, std::nullopt},
                                start);
    if (!answer) {
        co_return Unexpected{std::move(answer).error()};
    }
    // Refers into `answer`, which has to live to the end: the status and headers are read again
    // after the body.
    BackEndAnswer& received = **answer;
    auto body = co_await received.read_all(BackEndAnswer::kMaxWholeBody);
    if (!body) {
        // A broken read is counted as a failure on the route but gets no log line here.
        if (!co_await client_went_away()) {
            context.counters.measure([&](Metrics& metrics) {
                metrics.count_failure(route, body.error(), std::chrono::steady_clock::now() - start);
            });
        }
        co_return Unexpected{Error::upstream(std::string(texts.read_failed) + body.error().display())};
    }
    // Reads the body, so it must run before the body is moved into the response. It runs whatever
    // the answer's status is.
    count_usage(context.counters, route, model, *body);
    context.counters.measure([&](Metrics& metrics) {
        metrics.count_answer(route, received.status(), std::chrono::steady_clock::now() - start);
    });
    if (route == Route::Remote) {
        TOVARLEN_LOG_INFO(kServerTarget, "Non-stream complete (model={} elapsed={:.1f}s status={})", model,
                          seconds_since(start), status_text(received.status()));
    } else if (route == Route::Local) {
        TOVARLEN_LOG_INFO(kServerTarget, "Local LLM complete (model={} elapsed={:.1f}s)", model, seconds_since(start));
    }
    http_server::Response relayed = json_response(received.status(), std::move(*body));
    // Local and bypass answers go out without the back end's request id.
    if (route == Route::Remote) {
        add_request_id(relayed.headers, received.headers());
    }
    add_relayed_headers(relayed.headers, received.headers(), route);
    co_return relayed;
}

}  // namespace tovarlen
