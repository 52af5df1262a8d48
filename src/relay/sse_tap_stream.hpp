#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "accounting/accounting.hpp"
#include "accounting/booking.hpp"
#include "http_server/message.hpp"
#include "relay/back_end.hpp"
#include "relay/usage_record.hpp"
#include "usage/usage_scanner.hpp"

namespace tovarlen {

// Relays a back end's answer piece by piece, unchanged, while its scanner finds the token usage,
// and logs how the answer ended. A stream's usage is counted as it is found; an answer relayed as
// it comes that is no stream is counted whole at its end.
class SseTapStream final : public http_server::BodyStream {
public:
    // `start` is when the exchange began, for the metrics of its route; `record` its ledger line,
    // written when the answer ends, breaks or is left by its client.
    SseTapStream(std::unique_ptr<BackEndAnswer> inner, Accounting& accounting, Booking booking,
                 std::unique_ptr<UsageScanner> scanner, std::chrono::steady_clock::time_point start, UsageRecord record);
    // An answer dropped before its end was left by its client.
    ~SseTapStream() override;

    boost::asio::awaitable<Expected<std::optional<std::string>, http_server::BodyBroken>> next() override;
    bool next_ready() const override { return inner_->next_chunk_ready(); }

private:
    float elapsed_seconds() const;
    // A stream's usage priced once it is over, from its latest totals.
    void price_stream_usage();

    std::unique_ptr<UsageScanner> scanner_;
    Booking booking_;
    std::chrono::steady_clock::time_point started_at_;
    std::unique_ptr<BackEndAnswer> inner_;
    Accounting& accounting_;
    std::uint64_t total_bytes_ = 0;
    std::optional<TokenCounts> usage_;  // the totals found so far
    std::chrono::steady_clock::time_point exchange_start_;
    UsageRecord record_;
    bool over_ = false;  // ended or broke
};

}  // namespace tovarlen
