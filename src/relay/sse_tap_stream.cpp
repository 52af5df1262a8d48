/*
 * Hands on a back end's answer one piece per next() call and books the outcome on the record. A
 * piece read beforehand goes first, then the back end is asked for more. After a break, ended_
 * makes further calls return BodyBroken without touching the back end or the record again.
 */
#include "relay/sse_tap_stream.hpp"

#include "relay/flow_support.hpp"

namespace tovarlen {

SseTapStream::SseTapStream(std::unique_ptr<BackEndAnswer> inner, std::unique_ptr<ExchangeRecord> record,
                           std::unique_ptr<UsageScanner> scanner, std::optional<std::string> first_piece,
                           EndCheck end_check)
    : inner_(std::move(inner)),
      record_(std::move(record)),
      scanner_(std::move(scanner)),
      first_piece_(std::move(first_piece)),
      end_check_(std::move(end_check)) {}

// A stream that has already broken is left as it is, so the record gets one break and the first
// reason stands.
void SseTapStream::break_off(std::string_view why) {
    if (!ended_) {
        ended_ = true;
        broken_off_ = std::string(why);
        record_->stream_unreadable(why);
    }
}

boost::asio::awaitable<Expected<std::optional<std::string>, http_server::BodyBroken>> SseTapStream::next() {
    if (ended_) {
        co_return Unexpected{http_server::BodyBroken{}};
    }
    Expected<std::optional<std::string>, http_client::HttpError> item = std::optional<std::string>();
    if (first_piece_) {
        item = std::optional<std::string>(std::move(*first_piece_));
        first_piece_.reset();
    } else {
        item = co_await inner_->next_chunk();
    }
    if (!item && co_await client_went_away()) {
        // The client went away: the answer is dropped unfinished, which is neither a break nor an
        // end (the record says so when it is dropped with the stream).
        co_return Unexpected{http_server::BodyBroken{}};
    }
    if (!item) {
        ended_ = true;
        record_->stream_broke(item.error());
        co_return Unexpected{http_server::BodyBroken{}};
    }
    if (!*item) {
        // The check runs before stream_ended(), so an answer is booked either as ended or as
        // broken, not as both.
        if (std::optional<std::string> why = end_check_ ? end_check_() : std::nullopt) {
            break_off(*why);
            co_return Unexpected{http_server::BodyBroken{}};
        }
        record_->stream_ended();
        co_return std::nullopt;
    }
    // Size and usage are taken before the piece is moved out to the caller.
    record_->piece_relayed((*item)->size(), scanner_->feed(**item));
    co_return std::move(*item);
}

}  // namespace tovarlen
