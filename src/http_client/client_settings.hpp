#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tovarlen::http_client {

// How a request's time limit applies.
enum class TimeLimit {
    WholeRequest,  // connect, send and receive the whole answer within the limit
    Silence,       // the answer's head, and each wait for more of its body, within the limit: a
                   // stream that keeps sending may last as long as it sends
};

// The limits of one client; everything else stays at its defaults.
struct ClientSettings {
    // See TimeLimit: for the whole request, or for each silence of a streamed answer.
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
