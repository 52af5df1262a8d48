#pragma once

// What every way of relaying a back end's answer shares: the head of the client's answer, and a
// whole body read from the back end.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "app/error.hpp"
#include "error/expected.hpp"
#include "exchange/exchange_record.hpp"
#include "http_server/message.hpp"
#include "relay/answer_headers.hpp"
#include "relay/attempts.hpp"

namespace tovarlen {

// The client's answer with `status` and the back end's headers `from` as `policy` passes them,
// and x-tovarlen-attempts when more than one attempt was made.
http_server::Response answer_head(const ExchangeRecord& record, int status, AnswerHeaders policy, RelayedBody body,
                                  const http_client::Headers& from);

// The answer's whole body: read already, or read now (bounded). A failed read is booked, unless the
// client went away.
boost::asio::awaitable<Expected<std::string, Error>> whole_body(ExchangeRecord& record, Answered& answered);

}  // namespace tovarlen
