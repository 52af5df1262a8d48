#pragma once

// Sending a request until an attempt brings an answer to relay: to each candidate in turn (a
// candidate cooling down after failures is skipped, unless all are; one that refused this prompt as
// too long is not tried again), each attempt's outcome judged by judge() (failover/judgement.hpp),
// which says what comes next. Everything is decided before any byte of an answer has reached the
// client: an answer that does not begin within its first-byte limit moves on; a stream's first
// bytes are in hand before its head is relayed.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "app/error.hpp"
#include "app/worker_context.hpp"
#include "decide/decision.hpp"
#include "exchange/exchange_record.hpp"
#include "relay/back_end.hpp"

namespace tovarlen {

// The decisions of a request's candidates, made as each is first tried.
class Candidates {
public:
    virtual ~Candidates() = default;
    // The next candidate's decision, or none when none is left. `context_refusal` tells that the
    // last attempt was refused as too long for its model's context.
    virtual std::optional<Decision> next(bool context_refusal) = 0;
    // Whether a candidate of the chain is left after the current one.
    virtual bool more() const = 0;
    // Whether the current candidate can be decided again (see again()).
    virtual bool can_decide_again() const { return false; }
    // The current candidate decided again, now that a back end has shown it lacks a protocol (its
    // request then goes translated) or refused a translated request's field; none when it cannot be.
    virtual std::optional<Decision> again() { return std::nullopt; }
};

// What an attempt brought back, to relay.
struct Answered {
    std::unique_ptr<BackEndAnswer> answer;
    // Read ahead, relayed first: a stream's first bytes (to be sure it had begun), or the start of
    // a refusal read to judge it.
    std::optional<std::string> first_piece;
    std::optional<std::string> body;         // a refusal read whole: relayed as read
    std::optional<Translation> translation;  // the answer is translated back to the client's protocol
};

// The answer to relay, its head reported to the record; or the client's error (the record has
// booked it, or the client left).
boost::asio::awaitable<Expected<Answered, Error>> send_until_answered(WorkerContext& context, ExchangeRecord& record,
                                                                     Candidates& candidates);

}  // namespace tovarlen
