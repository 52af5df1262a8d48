#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "http_client/header.hpp"

namespace tovarlen {

inline constexpr const char* kServerTarget = "tovarlen::server";

// Seconds since `start`, as the flows print them.
inline float seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
}

// The headers a flow adds to an outbound request: only the authorization, when there is one.
inline http_client::Headers authorization_headers(const std::optional<std::string>& authorization) {
    http_client::Headers headers;
    if (authorization) {
        headers.push_back({"authorization", *authorization});
    }
    return headers;
}

// Whether the request's work was cancelled because its client went away. A back end call that
// failed for that reason is no back end failure: nothing is logged or counted for it.
inline boost::asio::awaitable<bool> client_went_away() {
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace tovarlen
