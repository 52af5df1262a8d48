#pragma once

#include <chrono>
#include <cstdint>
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

// A limit given in whole seconds by the configuration. Values past what the client can express
// (a year and more) are taken as a year rather than wrapping around.
inline std::chrono::milliseconds seconds_limit(std::uint64_t seconds) {
    constexpr std::uint64_t kLongest = 365ULL * 24 * 3600;
    return std::chrono::seconds(static_cast<std::int64_t>(seconds < kLongest ? seconds : kLongest));
}

}  // namespace tovarlen::http_client
