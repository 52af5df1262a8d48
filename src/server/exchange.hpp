#pragma once

// The steps every chat flow takes with a back end, written once: send the request; when that
// fails, log it (unless the client has gone, when nothing failed but its patience) and turn it
// into the client's error; read the answer whole, count what it used and relay it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http_server/message.hpp"
#include "server/app_state.hpp"
#include "server/relayed_headers.hpp"
#include "server/route.hpp"

namespace tovarlen {

using FlowResult = Expected<http_server::Response, Error>;

// The log line a flow writes when its request cannot be sent.
enum class SendFailureLine { None, NonStreamRemote, NonStreamLocal, StreamRemote, StreamLocal };

struct Exchange {
    Route route;  // counted under it in the metrics
    BackEndRequest request;
    std::string_view model;  // as the log lines show it
    std::uint64_t body_estimate = 0;
    SendFailureLine failure_line = SendFailureLine::None;
    std::string_view send_failed;  // what the client's error says before the client's error text
    std::optional<std::string> probe_target;  // checked in the background when sending fails
};

// Sends the request; the answer once its head has arrived, or the client's error (counted in the
// metrics as a failed exchange on its route, from `start`).
boost::asio::awaitable<Expected<std::unique_ptr<BackEndAnswer>, Error>> send(FlowContext& context, Exchange exchange,
                                                                            std::chrono::steady_clock::time_point start);

// One non-streaming exchange from request to answer: send, read the whole answer, count its usage
// as `route` does, log its completion, and relay it with the route's headers.
boost::asio::awaitable<FlowResult> relay_whole_answer(FlowContext& context, Route route, std::string model,
                                                      BackEndRequest request, std::uint64_t body_estimate);

}  // namespace tovarlen
