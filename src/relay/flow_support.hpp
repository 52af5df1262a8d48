#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

namespace tovarlen {

inline constexpr const char* kServerTarget = "tovarlen::server";

// Seconds since `start`, as log lines print them.
inline float seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
}

// Whether the request's work was cancelled because its client went away. A back end call that
// failed for that reason is no back end failure: nothing is logged or counted for it.
inline boost::asio::awaitable<bool> client_went_away() {
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace tovarlen
