/*
 * Converts a chat back end's answer into the protocol the client spoke. relay_translated chooses
 * the way: a streamed success becomes a TranslatedStream, which pulls pieces from an SseTapStream
 * and feeds them to a translator; any other answer is read whole and converted in one step, a
 * success by a translation function and a refusal into the protocol's error body. Usage is scanned
 * in the chat form, before translation, so the scanners here are chat scanners whichever protocol
 * the client uses.
 */
#include "relay/translated_answer.hpp"

#include <boost/json.hpp>

#include "app/protocol_errors.hpp"
#include "exchange/status_text.hpp"
#include "relay/answer_parts.hpp"
#include "relay/encoded_answers.hpp"
#include "relay/flow_support.hpp"
#include "relay/sse_tap_stream.hpp"
#include "translate/messages.hpp"
#include "translate/responses.hpp"
#include "usage/scanners.hpp"

namespace tovarlen {
namespace {

// The chat stream tap's pieces, translated as they come. An answer the translator cannot take as
// whole (see StreamTranslator) ends with the protocol's failure and is booked as broken.
class TranslatedStream final : public http_server::BodyStream {
public:
    using Piece = Expected<std::optional<std::string>, http_server::BodyBroken>;

    // The end check keeps a bare pointer to the translator. Members are built in the order of
    // their declaration and destroyed in reverse, so translator_ is set before the lambda is made
    // and outlives the tap that calls it.
    TranslatedStream(std::unique_ptr<translate::StreamTranslator> translator, std::unique_ptr<BackEndAnswer> answer,
                     std::unique_ptr<ExchangeRecord> record, std::unique_ptr<UsageScanner> scanner,
                     std::optional<std::string> first_piece)
        : translator_(std::move(translator)),
          chat_(std::move(answer), std::move(record), std::move(scanner), std::move(first_piece),
                [translator = translator_.get()] { return translator->unfinished(); }) {}

    boost::asio::awaitable<Piece> next() override {
        // The last events have already gone out as a piece, so the outcome follows one call later:
        // BodyBroken if the answer must end abnormally, the normal end otherwise.
        if (ended_) {
            co_return broken_ ? Piece(Unexpected{http_server::BodyBroken{}}) : Piece(std::nullopt);
        }
        // A piece may give nothing to send yet. The translator then returns an empty string, and
        // the loop reads on rather than hand out an empty piece.
        for (;;) {
            auto piece = co_await chat_.next();
            if (!piece) {
                // The back end broke the stream or it could not be read (the tap has booked it),
                // or the client left.
                ended_ = true;
                // BodyBroken from the tap can mean a break or a departed client, and the
                // cancellation state tells them apart. A client that has gone gets no failure
                // event.
                if (co_await client_went_away()) {
                    broken_ = true;
                    co_return Unexpected{http_server::BodyBroken{}};
                }
                // broken_off() holds a reason when the end check found the answer unfinished; a
                // break reported by the back end leaves it empty, and the general text is used.
                co_return failure(
                    translator_->fail(chat_.broken_off().value_or("The back end's stream broke before its end")));
            }
            if (!*piece) {
                ended_ = true;
                // Closing events, if there are some, go out as one last piece; the next call then
                // reports the normal end, since broken_ is still false.
                std::string last = translator_->finish();
                co_return last.empty() ? Piece(std::nullopt) : Piece(std::move(last));
            }
            std::string translated = translator_->feed(**piece);
            // The tap must be told of a failure found while translating, so that it books the
            // break and reads no further. What feed() returned goes out as the failure's events.
            if (const std::optional<std::string>& why = translator_->failure()) {
                chat_.break_off(*why);
                ended_ = true;
                co_return failure(std::move(translated));
            }
            if (!translated.empty()) {
                co_return Piece(std::move(translated));
            }
        }
    }

    bool next_ready() const override { return ended_ || chat_.next_ready(); }

private:
    // The protocol's failure event, after which the answer ends, or still ends abnormally.
    Piece failure(std::string events) {
        // broken_ is set before the events are handed out, because the call after them needs it.
        // With events, this call returns them and the next one ends the answer; without events,
        // this call ends it at once.
        broken_ = !translator_->failure_is_an_end();
        if (events.empty()) {
            return broken_ ? Piece(Unexpected{http_server::BodyBroken{}}) : Piece(std::nullopt);
        }
        return Piece(std::move(events));
    }

    std::unique_ptr<translate::StreamTranslator> translator_;  // before the tap, which asks it at the end
    SseTapStream chat_;
    bool ended_ = false;
    bool broken_ = false;
};

// What an error answer of a chat back end says: its error's message, else its text.
std::string error_message_of(std::string_view body) {
    // The overload with an error code does not throw, so a body that is not JSON falls through to
    // the plain text. Both {"error":"busy"} and {"error":{"message":"busy"}} give "busy", while
    // {"error":{"code":1}} has no message and gives the body itself.
    boost::system::error_code error;
    const boost::json::value parsed = boost::json::parse(body, error);
    if (!error && parsed.is_object()) {
        if (const boost::json::value* inner = parsed.as_object().if_contains("error")) {
            if (inner->is_string()) {
                return std::string(inner->as_string());
            }
            if (inner->is_object()) {
                if (const boost::json::value* message = inner->as_object().if_contains("message");
                    message != nullptr && message->is_string()) {
                    return std::string(message->as_string());
                }
            }
        }
    }
    // At most 2048 bytes are taken, so a long error page does not end up whole in the client's
    // error message.
    return std::string(body.substr(0, 2048));
}

}  // namespace

boost::asio::awaitable<Expected<http_server::Response, Error>> relay_translated(std::unique_ptr<ExchangeRecord> record,
                                                                                Answered answered) {
    const Translation& translation = *answered.translation;
    BackEndAnswer& answer = *answered.answer;
    const int status = answer.status();
    const bool readable = tokens_readable(record->back_end(), answer.headers());
    const Endpoint endpoint = record->booking().endpoint;
    const std::string& model = record->booking().model;
    // A refusal is not streamed even if the client asked for a stream, nor is an answer whose body
    // was read already; both are converted whole below.
    if (record->booking().stream && is_success_status(status) && !answered.body) {
        auto scanner = readable ? make_usage_scanner(Endpoint::Chat, AnswerForm::EventStream) : make_blind_scanner();
        std::unique_ptr<translate::StreamTranslator> translator;
        if (translation.from == Protocol::Messages) {
            translator = std::make_unique<translate::MessagesStream>(model);
        } else {
            translator = std::make_unique<translate::ResponsesStream>(model, translation.tool_names);
        }
        // The head and the stream's start need the record, which is null here once it has been
        // moved into the stream.
        http_server::Response response = answer_head(*record, status, AnswerHeaders::Chat, RelayedBody::EventStream, answer.headers());
        record->stream_began();
        response.stream = std::make_unique<TranslatedStream>(std::move(translator), std::move(answered.answer),
                                                             std::move(record), std::move(scanner),
                                                             std::move(answered.first_piece));
        co_return response;
    }
    auto read = co_await whole_body(*record, answered);
    if (!read) {
        co_return Unexpected{std::move(read).error()};
    }
    std::string body = std::move(*read);
    if (is_success_status(status)) {
        auto translated = translation.from == Protocol::Messages
                              ? translate::chat_to_messages(body, model)
                              : translate::chat_to_response(body, model,
                                                            translation.tool_names ? *translation.tool_names
                                                                                   : translate::ToolNames{});
        // A success that cannot be translated is booked as unreadable and returned as an error
        // before answered_whole() is reached, so it is not booked as answered too.
        if (!translated) {
            co_return Unexpected{record->answer_unreadable(translated.error())};
        }
        ScanResult found;
        // body is still the chat answer here, as the chat scanner needs; the translated text
        // replaces it only after the scan.
        if (readable) {
            found = make_usage_scanner(Endpoint::Chat, AnswerForm::Json)->feed(body);
        }
        record->answered_whole(std::move(found));
        body = std::move(*translated);
    } else {
        // The refusal is booked with the back end's own body, before that is rewritten into the
        // protocol's error.
        record->answered_read(body);
        body = protocol_error_body(endpoint, status, error_message_of(body));
    }
    http_server::Response response = answer_head(*record, status, AnswerHeaders::Chat, RelayedBody::Json, answer.headers());
    response.body = std::move(body);
    co_return response;
}

}  // namespace tovarlen
