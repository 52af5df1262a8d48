#pragma once

// The dashboard's live feed as server-sent events: on connect a "snapshot" (the process, its back
// ends and the requests kept), then "requests" (those finished since) and "backends" (when a
// state changed), gathered into at most four writes a second, and a comment after a silence so a
// viewer that left is noticed. A viewer that takes more than a few seconds to take one piece (its
// connection's buffers are full) is dropped; its page connects again and gets a new snapshot.

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "app/app_state.hpp"
#include "dashboard/live_feed.hpp"
#include "http_server/message.hpp"

namespace tovarlen::ui {

// The feed for one viewer, holding its seat.
std::unique_ptr<http_server::BodyStream> events_stream(const AppState& state, dashboard::LiveFeed::Seat seat,
                                                       const boost::asio::any_io_executor& executor);

// The back ends' states as the feed sends them: [{"name","state","last_error"}], state being "up",
// "cooling down" or "down" (its cool-down is over and no request has tried it yet).
std::string back_ends_json(const BackEndHealth& health);

}  // namespace tovarlen::ui
