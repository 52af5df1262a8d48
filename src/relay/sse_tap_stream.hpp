#pragma once

#include <functional>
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
    // Why an answer that came to its end cannot be read whole, if it cannot (a translator's verdict).
    using EndCheck = std::function<std::optional<std::string>()>;

    // `first_piece`: what was read of the answer before its head was relayed. `end_check`, when
    // given, is asked at the end: an answer it finds unreadable is booked and ends broken.
    SseTapStream(std::unique_ptr<BackEndAnswer> inner, std::unique_ptr<ExchangeRecord> record,
                 std::unique_ptr<UsageScanner> scanner, std::optional<std::string> first_piece = std::nullopt,
                 EndCheck end_check = {});

    boost::asio::awaitable<Expected<std::optional<std::string>, http_server::BodyBroken>> next() override;
    bool next_ready() const override { return ended_ || first_piece_.has_value() || inner_->next_chunk_ready(); }
    // The answer cannot be read on (`why`): it is booked as broken there, and nothing more is read.
    void break_off(std::string_view why);
    // Why it was broken off (by break_off, or its end check), if it was.
    const std::optional<std::string>& broken_off() const noexcept { return broken_off_; }

private:
    std::unique_ptr<BackEndAnswer> inner_;
    std::unique_ptr<ExchangeRecord> record_;  // dropped before its end, it books the client's leaving
    std::unique_ptr<UsageScanner> scanner_;
    std::optional<std::string> first_piece_;
    EndCheck end_check_;
    bool ended_ = false;  // broken off, or broke: nothing more is read
    std::optional<std::string> broken_off_;
};

}  // namespace tovarlen
