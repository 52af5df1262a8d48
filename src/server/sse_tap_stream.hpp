#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "http_server/message.hpp"
#include "server/back_end.hpp"
#include "server/counters.hpp"
#include "server/route.hpp"
#include "server/sse_usage_scanner.hpp"

namespace tovarlen {

// Relays a back end's event stream chunk by chunk, unchanged, while it adds the token usage it
// finds to the statistics and logs how the stream ended.
class SseTapStream final : public http_server::BodyStream {
public:
    // `start` is when the exchange began, for the metrics of its route.
    SseTapStream(std::unique_ptr<BackEndAnswer> inner, Counters::Shard& counters, std::string model, Route route,
                 std::chrono::steady_clock::time_point start);

    boost::asio::awaitable<Expected<std::optional<std::string>, http_server::BodyBroken>> next() override;
    bool next_ready() const override { return inner_->next_chunk_ready(); }

private:
    float elapsed_seconds() const;

    SseUsageScanner scanner_;
    std::string model_;
    std::chrono::steady_clock::time_point started_at_;
    std::unique_ptr<BackEndAnswer> inner_;
    Counters::Shard& counters_;
    std::uint64_t total_bytes_ = 0;
    Route route_;
    std::chrono::steady_clock::time_point exchange_start_;
};

}  // namespace tovarlen
