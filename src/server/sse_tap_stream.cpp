/*
 * Passes a back end's answer to the HTTP server one chunk at a time and keeps the books on the
 * way. Each call of next() pulls one item from the inner answer, which is a failure, the end or a
 * chunk, and the three are handled in that order. Token usage found in a chunk goes to both the
 * statistics and the metrics before the chunk is handed on, so the counts are in place by the time
 * the client can see the text.
 */
#include "server/sse_tap_stream.hpp"


#include "logging/log.hpp"
#include "server/error.hpp"
#include "server/flow_support.hpp"

namespace tovarlen {

// Two clocks run here: started_at_ is taken now and feeds the elapsed time in the log lines, while
// exchange_start_ comes from the caller and feeds the metrics, so the metrics also cover the wait
// before the stream began.
SseTapStream::SseTapStream(std::unique_ptr<BackEndAnswer> inner, Counters::Shard& counters, std::string model,
                           Route route, std::chrono::steady_clock::time_point start)
    : model_(std::move(model)),
      started_at_(std::chrono::steady_clock::now()),
      inner_(std::move(inner)),
      counters_(counters),
      route_(route),
      exchange_start_(start) {}

float SseTapStream::elapsed_seconds() const {
    return std::chrono::duration<float>(std::chrono::steady_clock::now() - started_at_).count();
}

boost::asio::awaitable<Expected<std::optional<std::string>, http_server::BodyBroken>> SseTapStream::next() {
    auto item = co_await inner_->next_chunk();
    // The client is asked about only after a read has failed. This has to come before the error
    // branch below, or a departed client would be logged and counted as a broken stream.
    if (!item && co_await client_went_away()) {
        // The client went away: the answer is dropped unfinished, which is neither a break nor an end.
        co_return Unexpected{http_server::BodyBroken{}};
    }
    if (!item) {
        const http_client::HttpError& error = item.error();
        TOVARLEN_LOG_ERROR("tovarlen::server",
                           "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} timeout={}): {}",
                           model_, elapsed_seconds(), total_bytes_, error.is_connect(), error.is_timeout(),
                           error_chain(error));
        counters_.update([](Stats& stats) { stats.add_stream_mid_error(); });
        // A break is also counted as an end, so the time of a broken exchange is measured like
        // that of a complete one.
        counters_.measure([&](Metrics& metrics) {
            metrics.count_stream_break(error);
            metrics.count_stream_end(route_, std::chrono::steady_clock::now() - exchange_start_);
        });
        co_return Unexpected{http_server::BodyBroken{}};
    }
    if (!*item) {
        TOVARLEN_LOG_INFO("tovarlen::server", "Stream complete (model={} elapsed={:.1f}s bytes={})", model_,
                          elapsed_seconds(), total_bytes_);
        counters_.measure([&](Metrics& metrics) {
            metrics.count_stream_end(route_, std::chrono::steady_clock::now() - exchange_start_);
        });
        co_return std::nullopt;
    }
    // Refers into item rather than copying, so it must not be used after the move in the return.
    std::string& chunk = **item;
    total_bytes_ += chunk.size();
    const std::vector<StreamUsage> usages = scanner_.feed(chunk);
    // Most of the work is skipped for a chunk without usage: neither counter call is made.
    if (!usages.empty()) {
        counters_.update([&](Stats& stats) {
            for (const StreamUsage& usage : usages) {
                stats.add_stream_usage(model_, route_ == Route::Local, usage.prompt, usage.completion);
            }
        });
        counters_.measure([&](Metrics& metrics) {
            for (const StreamUsage& usage : usages) {
                metrics.count_tokens(model_, route_, usage.prompt, usage.completion);
            }
        });
    }
    co_return std::move(*item);
}

}  // namespace tovarlen
