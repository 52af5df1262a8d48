#include "server/sse_tap_stream.hpp"

#include <mutex>

#include "logging/log.hpp"
#include "server/flow_support.hpp"

namespace tovarlen {

SseTapStream::SseTapStream(http_client::Response inner, std::shared_ptr<SharedStats> stats, std::string model,
                           bool is_local)
    : model_(std::move(model)),
      started_at_(std::chrono::steady_clock::now()),
      inner_(std::move(inner)),
      stats_(std::move(stats)),
      is_local_(is_local) {}

float SseTapStream::elapsed_seconds() const {
    return std::chrono::duration<float>(std::chrono::steady_clock::now() - started_at_).count();
}

boost::asio::awaitable<Expected<std::optional<std::string>, http_server::BodyBroken>> SseTapStream::next() {
    auto item = co_await inner_.next_chunk();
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
        {
            std::unique_lock lock(stats_->mutex);
            stats_->stats.add_stream_mid_error();
        }
        co_return Unexpected{http_server::BodyBroken{}};
    }
    if (!*item) {
        TOVARLEN_LOG_INFO("tovarlen::server", "Stream complete (model={} elapsed={:.1f}s bytes={})", model_,
                          elapsed_seconds(), total_bytes_);
        co_return std::nullopt;
    }
    std::string& chunk = **item;
    total_bytes_ += chunk.size();
    const std::vector<StreamUsage> usages = scanner_.feed(chunk);
    if (!usages.empty()) {
        std::unique_lock lock(stats_->mutex);
        for (const StreamUsage& usage : usages) {
            stats_->stats.add_stream_usage(model_, is_local_, usage.prompt, usage.completion);
        }
    }
    co_return std::move(*item);
}

}  // namespace tovarlen
