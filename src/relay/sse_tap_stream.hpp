#pragma once

#include <memory>
#include <optional>
#include <string>

#include "exchange/exchange_record.hpp"
#include "http_server/message.hpp"
#include "relay/back_end.hpp"
#include "usage/usage_scanner.hpp"

namespace tovarlen {

// Relays a back end's answer piece by piece, unchanged, while its scanner finds the token usage,
// and reports each piece, the end, a break, or the client's leaving to the request's record, which
// it owns until then.
class SseTapStream final : public http_server::BodyStream {
public:
    // `first_piece`: what was read of the answer before its head was relayed.
    SseTapStream(std::unique_ptr<BackEndAnswer> inner, std::unique_ptr<ExchangeRecord> record,
                 std::unique_ptr<UsageScanner> scanner, std::optional<std::string> first_piece = std::nullopt);

    boost::asio::awaitable<Expected<std::optional<std::string>, http_server::BodyBroken>> next() override;
    bool next_ready() const override { return first_piece_.has_value() || inner_->next_chunk_ready(); }

private:
    std::unique_ptr<BackEndAnswer> inner_;
    std::unique_ptr<ExchangeRecord> record_;  // dropped before its end, it books the client's leaving
    std::unique_ptr<UsageScanner> scanner_;
    std::optional<std::string> first_piece_;
};

}  // namespace tovarlen
