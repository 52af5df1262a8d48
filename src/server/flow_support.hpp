#pragma once

#include <chrono>
#include <optional>
#include <string>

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

}  // namespace tovarlen
