#include "relay/sse_tap_stream.hpp"

#include "relay/flow_support.hpp"

namespace tovarlen {

SseTapStream::SseTapStream(std::unique_ptr<BackEndAnswer> inner, std::unique_ptr<ExchangeRecord> record,
                           std::unique_ptr<UsageScanner> scanner, std::optional<std::string> first_piece)
    : inner_(std::move(inner)),
      record_(std::move(record)),
      scanner_(std::move(scanner)),
      first_piece_(std::move(first_piece)) {}

boost::asio::awaitable<Expected<std::optional<std::string>, http_server::BodyBroken>> SseTapStream::next() {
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
        record_->stream_broke(item.error());
        co_return Unexpected{http_server::BodyBroken{}};
    }
    if (!*item) {
        record_->stream_ended();
        co_return std::nullopt;
    }
    record_->piece_relayed((*item)->size(), scanner_->feed(**item));
    co_return std::move(*item);
}

}  // namespace tovarlen
