/*
 * Turns the answer an attempt brought back into the client's response. send_and_relay obtains the
 * answer and picks the way: a translated one goes to relay_translated, a chat answer without
 * streaming is read whole, and the rest goes to relay_as_it_comes. Ownership follows that choice:
 * relay_whole only borrows the record, as its work is done when it returns, while a stream takes
 * over both record and answer because it outlives the call.
 */
#include "relay/relay.hpp"

#include "relay/answer_parts.hpp"
#include "relay/encoded_answers.hpp"
#include "relay/sse_tap_stream.hpp"
#include "relay/translated_answer.hpp"
#include "text/ascii.hpp"
#include "usage/scanners.hpp"

namespace tovarlen {
namespace {

// How an answer relayed byte for byte comes: an event stream when it says so, else JSON.
AnswerForm form_of(const http_client::Headers& headers) {
    for (const http_client::Header& header : headers) {
        if (http_client::same_header_name(header.name, "content-type")) {
            const std::string_view value = header.value;
            // Parameters are cut off before comparing: "text/event-stream; charset=utf-8" is
            // compared as "text/event-stream". Without a semicolon, find gives npos and substr
            // takes the whole value.
            return equals_lower_ascii(value.substr(0, value.find(';')), "text/event-stream") ? AnswerForm::EventStream
                                                                                            : AnswerForm::Json;
        }
    }
    return AnswerForm::Json;
}

http_server::Response response_of(const ExchangeRecord& record, const BackEndAnswer& answer, RelayedBody body) {
    return answer_head(record, answer.status(), answer_header_policy(record.booking()), body, answer.headers());
}

}  // namespace

boost::asio::awaitable<FlowResult> relay_whole(ExchangeRecord& record, Answered answered) {
    const BackEndAnswer& answer = *answered.answer;
    auto read = co_await whole_body(record, answered);
    if (!read) {
        co_return Unexpected{std::move(read).error()};
    }
    std::string body = std::move(*read);
    ScanResult found;
    // An encoded body is still relayed; found then keeps its default value and the answer is
    // booked with that.
    if (tokens_readable(record.back_end(), answer.headers())) {
        found = make_usage_scanner(record.booking().endpoint, AnswerForm::Json)->feed(body);
    }
    record.answered_whole(std::move(found));
    http_server::Response relayed = response_of(record, answer, RelayedBody::Json);
    relayed.body = std::move(body);
    co_return relayed;
}

FlowResult relay_as_it_comes(std::unique_ptr<ExchangeRecord> record, Answered answered) {
    BackEndAnswer& answer = *answered.answer;
    // The attempt has read this answer already, so it goes out as one JSON body, without a scanner
    // or a stream.
    if (answered.body) {
        record->answered_read(*answered.body);
        http_server::Response response = response_of(*record, answer, RelayedBody::Json);
        response.body = std::move(*answered.body);
        return response;
    }
    // Under the pass-through policy the answer's own content-type picks the scanner; under another
    // policy the answer is taken as an event stream.
    const bool pass_through = answer_header_policy(record->booking()) == AnswerHeaders::PassThrough;
    const AnswerForm form = pass_through ? form_of(answer.headers()) : AnswerForm::EventStream;
    std::unique_ptr<UsageScanner> scanner = tokens_readable(record->back_end(), answer.headers())
                                                ? make_usage_scanner(record->booking().endpoint, form)
                                                : make_blind_scanner();
    // The head is built and the stream's start booked while record and answer are still held here,
    // since the next statement moves both away.
    http_server::Response response = response_of(*record, answer, RelayedBody::EventStream);
    record->stream_began();
    response.stream = std::make_unique<SseTapStream>(std::move(answered.answer), std::move(record), std::move(scanner),
                                                     std::move(answered.first_piece));
    return response;
}

boost::asio::awaitable<FlowResult> send_and_relay(WorkerContext& context, std::unique_ptr<ExchangeRecord> record,
                                                  Candidates& candidates) {
    auto answered = co_await send_until_answered(context, *record, candidates);
    if (!answered) {
        co_return Unexpected{std::move(answered).error()};
    }
    // Translation is checked before the endpoint, since such an answer must be turned back into
    // the client's protocol whether it is streamed or whole.
    if (answered->translation) {
        co_return co_await relay_translated(std::move(record), std::move(*answered));
    }
    const Booking& booking = record->booking();
    if (booking.endpoint == Endpoint::Chat && !booking.stream) {
        // The record is lent by reference and stays in this coroutine's frame, which lives until
        // relay_whole has finished.
        co_return co_await relay_whole(*record, std::move(*answered));
    }
    co_return relay_as_it_comes(std::move(record), std::move(*answered));
}

}  // namespace tovarlen
