#include "relay/sse_tap_stream.hpp"

#include "app/error.hpp"
#include "logging/log.hpp"
#include "relay/flow_support.hpp"

namespace tovarlen {

SseTapStream::SseTapStream(std::unique_ptr<BackEndAnswer> inner, Accounting& accounting, Booking booking,
                           std::unique_ptr<UsageScanner> scanner, std::chrono::steady_clock::time_point start,
                           UsageRecord record)
    : scanner_(std::move(scanner)),
      booking_(std::move(booking)),
      started_at_(std::chrono::steady_clock::now()),
      inner_(std::move(inner)),
      accounting_(accounting),
      exchange_start_(start),
      record_(std::move(record)) {}

SseTapStream::~SseTapStream() {
    if (!over_) {
        price_stream_usage();
        record_.client_left();
        record_.finish();
    }
}

void SseTapStream::price_stream_usage() {
    if (booking_.stream && usage_) {
        accounting_.stream_usage_priced(booking_, *usage_);
    }
}

float SseTapStream::elapsed_seconds() const {
    return std::chrono::duration<float>(std::chrono::steady_clock::now() - started_at_).count();
}

boost::asio::awaitable<Expected<std::optional<std::string>, http_server::BodyBroken>> SseTapStream::next() {
    auto item = co_await inner_->next_chunk();
    if (!item && co_await client_went_away()) {
        // The client went away: the answer is dropped unfinished, which is neither a break nor an end
        // (the ledger says so when the stream is dropped).
        co_return Unexpected{http_server::BodyBroken{}};
    }
    if (!item) {
        const http_client::HttpError& error = item.error();
        TOVARLEN_LOG_ERROR(kServerTarget,
                           "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} timeout={}): {}",
                           booking_.model, elapsed_seconds(), total_bytes_, error.is_connect(), error.is_timeout(),
                           error_chain(error));
        accounting_.stream_broke(booking_, error, std::chrono::steady_clock::now() - exchange_start_);
        price_stream_usage();
        over_ = true;
        record_.stream_broke();
        record_.finish();
        co_return Unexpected{http_server::BodyBroken{}};
    }
    if (!*item) {
        TOVARLEN_LOG_INFO(kServerTarget, "Stream complete (model={} elapsed={:.1f}s bytes={})", booking_.model,
                          elapsed_seconds(), total_bytes_);
        accounting_.relayed_answer_ended(booking_, usage_, std::chrono::steady_clock::now() - exchange_start_);
        price_stream_usage();
        over_ = true;
        record_.finish();
        co_return std::nullopt;
    }
    total_bytes_ += (*item)->size();
    ScanResult found = scanner_->feed(**item);
    if (found.usage) {
        usage_ = usage_.value_or(TokenCounts{});
        *usage_ += *found.usage;
        if (booking_.stream) {
            accounting_.usage_found(booking_, *found.usage);
        }
    }
    if (found.error_events > 0) {
        accounting_.error_events_found(booking_, found.error_events);
    }
    if (found.usage || found.model) {
        record_.answered(std::move(found));
    }
    co_return std::move(*item);
}

}  // namespace tovarlen
