#pragma once

// The answer of a chat back end to a translated request, turned back into the client's protocol:
// whole (a refusal's error in the protocol's shape), or as it comes through the stream tap, each
// piece translated as it arrives, a break told as the protocol's error event before the abnormal
// end. The usage is read once, from the back end's chat answer.

#include <memory>

#include "decide/decision.hpp"
#include "exchange/exchange_record.hpp"
#include "http_server/message.hpp"
#include "relay/attempts.hpp"

namespace tovarlen {

boost::asio::awaitable<Expected<http_server::Response, Error>> relay_translated(std::unique_ptr<ExchangeRecord> record,
                                                                                Answered answered);

}  // namespace tovarlen
