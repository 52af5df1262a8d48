#pragma once

// Relaying the answer an attempt brought back, written once for every endpoint: whole, with its
// usage counted, or as it comes through the stream tap; with the header policy of its booking, the
// route that answered, and how many attempts it took when more than one.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "app/error.hpp"
#include "app/worker_context.hpp"
#include "exchange/exchange_record.hpp"
#include "http_server/message.hpp"
#include "relay/attempts.hpp"

namespace tovarlen {

using FlowResult = Expected<http_server::Response, Error>;

// Chat's whole flows: the answer read whole (or as it was read already) and relayed.
boost::asio::awaitable<FlowResult> relay_whole(ExchangeRecord& record, Answered answered);

// Streams and the endpoints relayed byte for byte: the answer relayed as it comes, the record with
// it until it ends; a refusal that was read whole goes out as read.
FlowResult relay_as_it_comes(std::unique_ptr<ExchangeRecord> record, Answered answered);

// Sends until answered, then relays the answer in the booking's form.
boost::asio::awaitable<FlowResult> send_and_relay(WorkerContext& context, std::unique_ptr<ExchangeRecord> record,
                                                  Candidates& candidates);

}  // namespace tovarlen
