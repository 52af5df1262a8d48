#pragma once

// What of a back end's answer reaches the client besides its status and body, by the decision's
// header policy.

#include "accounting/booking.hpp"
#include "http_client/header.hpp"
#include "http_server/message.hpp"
#include "types/route.hpp"

namespace tovarlen {

// Which of the back end's answer headers reach the client: chat's fixed ones with the pacing and
// route headers, and the request id of a remote answer; or, on the endpoints relayed byte for
// byte, the back end's own.
enum class AnswerHeaders { Chat, ChatWithRequestId, PassThrough };

// The policy of a booking: the endpoints relayed byte for byte pass the back end's headers
// through; chat's answers from a remote upstream (not bypassed, not streamed) carry its request id.
AnswerHeaders answer_header_policy(const Booking& booking) noexcept;

// How a relayed answer is sent: a body held whole, or an event stream.
enum class RelayedBody { Json, EventStream };

// Chat's answers carry their fixed content headers, "x-tovarlen-route", the back end's
// "retry-after", "x-ratelimit-*", "location" and "content-encoding" headers (the first value of each name, byte for
// byte), and under ChatWithRequestId its first "x-request-id" as "x-tovarlen-request-id".
// PassThrough keeps the back end's headers but the hop-by-hop ones (connection and those it names,
// keep-alive, proxy-*, te, trailer, transfer-encoding, upgrade), content-length, set-cookie,
// access-control-* and x-tovarlen-*, then adds "x-tovarlen-route" and, from the first
// "x-request-id" or "request-id", "x-tovarlen-request-id"; `body` does not matter to it.
http_server::Headers answer_headers(AnswerHeaders policy, RelayedBody body, Route route,
                                    const http_client::Headers& from);

}  // namespace tovarlen
