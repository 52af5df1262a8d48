#include "relay/relay.hpp"

#include <boost/asio/this_coro.hpp>

#include "logging/log.hpp"
#include "relay/answer_headers.hpp"
#include "relay/encoded_answers.hpp"
#include "relay/flow_support.hpp"
#include "relay/probe.hpp"
#include "relay/sse_tap_stream.hpp"
#include "relay/status_text.hpp"
#include "text/ascii.hpp"
#include "usage/scanners.hpp"

namespace tovarlen {
namespace {

void log_send_failure(const Decision& decision, float elapsed, const http_client::HttpError& error) {
    const std::string& model = decision.logged_model;
    switch (decision.send_failure_line) {
        case SendFailureLine::None:
            break;
        case SendFailureLine::NonStreamRemote:
            TOVARLEN_LOG_ERROR(kServerTarget,
                               "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}",
                               model, elapsed, decision.body_estimate, error.is_connect(), error.is_timeout(),
                               error_chain(error));
            break;
        case SendFailureLine::NonStreamLocal:
            TOVARLEN_LOG_ERROR(kServerTarget, "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
                               model, elapsed, error.is_connect(), error.is_timeout(), error_chain(error));
            break;
        case SendFailureLine::StreamLocal:
            TOVARLEN_LOG_ERROR(kServerTarget, "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
                               model, elapsed, error.is_connect(), error.is_timeout(), error_chain(error));
            break;
        case SendFailureLine::StreamRemote:
            TOVARLEN_LOG_ERROR(kServerTarget,
                               "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} body={} "
                               "decode={}): {} | debug: {}",
                               model, elapsed, decision.body_estimate, error.is_connect(), error.is_timeout(),
                               error.is_body(), error.is_decode(), error_chain(error), error.debug());
            break;
        case SendFailureLine::Relay:
            TOVARLEN_LOG_ERROR(kServerTarget,
                               "Relay failed (endpoint={} model={} url={} elapsed={:.1f}s connect={} timeout={}): {}",
                               endpoint_name(decision.booking.endpoint), model, decision.logged_url, elapsed,
                               error.is_connect(), error.is_timeout(), error_chain(error));
            break;
    }
}

// How an answer relayed byte for byte comes: an event stream when it says so, else JSON.
AnswerForm form_of(const http_client::Headers& headers) {
    for (const http_client::Header& header : headers) {
        if (http_client::same_header_name(header.name, "content-type")) {
            const std::string_view value = header.value;
            return equals_lower_ascii(value.substr(0, value.find(';')), "text/event-stream") ? AnswerForm::EventStream
                                                                                            : AnswerForm::Json;
        }
    }
    return AnswerForm::Json;
}

void log_completion(const Decision& decision, int status, Clock::time_point start) {
    switch (decision.completion_line) {
        case CompletionLine::None:
            break;
        case CompletionLine::NonStream:
            TOVARLEN_LOG_INFO(kServerTarget, "Non-stream complete (model={} elapsed={:.1f}s status={})",
                              decision.booking.model, seconds_since(start), status_text(status));
            break;
        case CompletionLine::Local:
            TOVARLEN_LOG_INFO(kServerTarget, "Local LLM complete (model={} elapsed={:.1f}s)", decision.booking.model,
                              seconds_since(start));
            break;
    }
}

}  // namespace

namespace {

void write_notes(const Decision& decision) {
    for (const LogLine& note : decision.notes) {
        TOVARLEN_LOG(note.level, kServerTarget, "{}", note.text);
    }
}

// A whole answer that could not be read, or a request that could not be sent: the client gets the
// proxy's error, unless it left first (then nothing failed but its patience: nothing is counted).
boost::asio::awaitable<Error> exchange_failed(WorkerContext& context, const Decision& decision, Exchange& exchange,
                                              const http_client::HttpError& error, std::string_view what_failed) {
    if (co_await client_went_away()) {
        exchange.record.client_left();
    } else {
        context.accounting.exchange_failed(decision.booking, error, Clock::now() - exchange.start);
        exchange.record.answered_by_proxy(502);
    }
    exchange.record.finish();
    co_return Error::upstream(std::string(what_failed) + error.display());
}

}  // namespace

Exchange begin_exchange(WorkerContext& context, const Decision& decision) {
    write_notes(decision);
    context.accounting.exchange_started(decision.booking);
    const Clock::time_point start = Clock::now();
    return Exchange{start, UsageRecord(context, decision, start)};
}

void continue_exchange(WorkerContext& context, const Decision& decision, Exchange& exchange) {
    write_notes(decision);
    context.accounting.exchange_started(decision.booking);
    exchange.record.rerouted(decision);
}

boost::asio::awaitable<Expected<std::unique_ptr<BackEndAnswer>, Error>> send(WorkerContext& context,
                                                                            Decision& decision, Exchange& exchange) {
    auto answer = co_await context.back_end.post(std::move(decision.request));
    if (answer) {
        exchange.record.head((*answer)->status(), (*answer)->headers());
        co_return std::move(*answer);
    }
    const http_client::HttpError& error = answer.error();
    if (!co_await client_went_away()) {
        log_send_failure(decision, seconds_since(exchange.start), error);
        if (decision.probe_target) {
            probe_upstream(co_await boost::asio::this_coro::executor, *decision.probe_target);
        }
    }
    co_return Unexpected{co_await exchange_failed(context, decision, exchange, error, decision.send_failed)};
}

boost::asio::awaitable<FlowResult> relay_whole_answer(WorkerContext& context, Decision decision) {
    Exchange exchange = begin_exchange(context, decision);
    auto answer = co_await send(context, decision, exchange);
    if (!answer) {
        co_return Unexpected{std::move(answer).error()};
    }
    BackEndAnswer& received = **answer;
    auto body = co_await received.read_all(BackEndAnswer::kMaxWholeBody);
    if (!body) {
        co_return Unexpected{co_await exchange_failed(context, decision, exchange, body.error(), decision.read_failed)};
    }
    ScanResult found;
    if (tokens_readable(decision.back_end, received.headers())) {
        found = make_usage_scanner(decision.booking.endpoint, AnswerForm::Json)->feed(*body);
    }
    context.accounting.answer_relayed(decision.booking, received.status(), found.usage, Clock::now() - exchange.start);
    exchange.record.answered(found);
    exchange.record.finish();
    log_completion(decision, received.status(), exchange.start);
    http_server::Response relayed;
    relayed.status = received.status();
    relayed.headers =
        answer_headers(decision.answer_headers, RelayedBody::Json, decision.booking.route, received.headers());
    relayed.body = std::move(*body);
    co_return relayed;
}

http_server::Response relay_stream(WorkerContext& context, const Decision& decision,
                                   std::unique_ptr<BackEndAnswer> answer, Exchange exchange) {
    const AnswerForm form =
        decision.answer_headers == AnswerHeaders::PassThrough ? form_of(answer->headers()) : AnswerForm::EventStream;
    std::unique_ptr<UsageScanner> scanner = tokens_readable(decision.back_end, answer->headers())
                                                ? make_usage_scanner(decision.booking.endpoint, form)
                                                : make_blind_scanner();
    http_server::Response response;
    response.status = answer->status();
    response.headers =
        answer_headers(decision.answer_headers, RelayedBody::EventStream, decision.booking.route, answer->headers());
    context.accounting.stream_head_relayed(decision.booking, response.status, Clock::now() - exchange.start);
    response.stream = std::make_unique<SseTapStream>(std::move(answer), context.accounting, decision.booking,
                                                     std::move(scanner), exchange.start, std::move(exchange.record));
    return response;
}

boost::asio::awaitable<FlowResult> relay_as_it_comes(WorkerContext& context, Decision decision) {
    Exchange exchange = begin_exchange(context, decision);
    auto answer = co_await send(context, decision, exchange);
    if (!answer) {
        co_return Unexpected{std::move(answer).error()};
    }
    if ((*answer)->status() == 404) {
        TOVARLEN_LOG_WARN(kServerTarget, "The back end answered 404 Not Found to POST {}: does it serve this endpoint?",
                          decision.logged_url);
    }
    co_return relay_stream(context, decision, std::move(*answer), std::move(exchange));
}

http_server::Response relay_read_answer(WorkerContext& context, const Decision& decision, const BackEndAnswer& answer,
                                        std::string body, Exchange& exchange) {
    context.accounting.answer_relayed(decision.booking, answer.status(), std::nullopt, Clock::now() - exchange.start);
    exchange.record.head(answer.status(), answer.headers());  // a fallback's answer replaces the first one's
    exchange.record.finish();
    http_server::Response response;
    response.status = answer.status();
    response.headers = answer_headers(decision.answer_headers, RelayedBody::Json, decision.booking.route, answer.headers());
    response.body = std::move(body);
    return response;
}

}  // namespace tovarlen
