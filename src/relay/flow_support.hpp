#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

namespace tovarlen {

// Whether the request's work was cancelled because its client went away. A back end call that
// failed for that reason is no back end failure: nothing is logged or counted for it.
inline boost::asio::awaitable<bool> client_went_away() {
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace tovarlen
