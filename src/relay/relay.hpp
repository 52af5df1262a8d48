#pragma once

// Carrying out a decision, written once for every endpoint: write its notes, count it as begun,
// send it; when sending fails, log it (unless the client has gone, when nothing failed but its
// patience) and turn it into the client's error; relay the answer whole or as a stream, with the
// decision's header policy, counting what it used.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "app/error.hpp"
#include "decide/decision.hpp"
#include "http_server/message.hpp"
#include "relay/back_end.hpp"
#include "relay/usage_record.hpp"
#include "relay/worker_context.hpp"

namespace tovarlen {

using FlowResult = Expected<http_server::Response, Error>;
using Clock = std::chrono::steady_clock;

// An exchange under way: when it began, and its line in the usage ledger.
struct Exchange {
    Clock::time_point start;
    UsageRecord record;
};

// Writes the decision's notes and counts the exchange as begun.
Exchange begin_exchange(WorkerContext& context, const Decision& decision);
// The same for a second decision of the same request (a fallback), which goes on its exchange.
void continue_exchange(WorkerContext& context, const Decision& decision, Exchange& exchange);

// Sends the decided request (taken out of the decision); the answer once its head has arrived, or
// the client's error, counted as a failed exchange (whose ledger line is then written).
boost::asio::awaitable<Expected<std::unique_ptr<BackEndAnswer>, Error>> send(WorkerContext& context,
                                                                            Decision& decision, Exchange& exchange);

// A whole exchange from decision to answer: send, read the whole answer, count its usage, log its
// completion, and relay it.
boost::asio::awaitable<FlowResult> relay_whole_answer(WorkerContext& context, Decision decision);

// A whole exchange on an endpoint relayed byte for byte: the answer, whole or streamed, goes to
// the client as it comes, with its usage counted on the way; a 404 is logged as a warning.
boost::asio::awaitable<FlowResult> relay_as_it_comes(WorkerContext& context, Decision decision);

// The answer's body relayed as it comes, with its usage counted on the way.
http_server::Response relay_stream(WorkerContext& context, const Decision& decision,
                                   std::unique_ptr<BackEndAnswer> answer, Exchange exchange);

// An answer of a streamed exchange that was read whole instead (a refusal), relayed as it came.
http_server::Response relay_read_answer(WorkerContext& context, const Decision& decision, const BackEndAnswer& answer,
                                        std::string body, Exchange& exchange);

}  // namespace tovarlen
