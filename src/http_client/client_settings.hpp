#pragma once

#include <chrono>
#include <optional>

namespace tovarlen::http_client {

// The limits of one client; everything else stays at its defaults.
struct ClientSettings {
    // Connect, send and receive the whole answer or stream.
    std::chrono::milliseconds request_timeout;
    std::optional<std::chrono::milliseconds> connect_timeout;
    // A pooled connection idle for longer is never reused.
    std::optional<std::chrono::seconds> pool_idle_timeout;
    std::optional<std::chrono::seconds> tcp_keepalive;
};

}  // namespace tovarlen::http_client
