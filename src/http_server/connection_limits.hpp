#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tovarlen::http_server {

// What a client connection may hold and how long it may stay silent, for both protocols.
struct ConnectionLimits {
    // The whole request head (and, for HTTP/2, the connection preface) must arrive within this.
    std::chrono::milliseconds header_timeout{std::chrono::seconds(60)};
    // The longest silence while a request body is read or an answer waits to be taken.
    std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
    // An idle connection, between requests or without open streams, is closed after this.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
    // HTTP/2: the request bodies one connection's open streams may hold together, from their first
    // byte until the stream closes; a stream that would pass it is refused as too large. Twice the
    // largest body, so that two of them can arrive at once.
    std::size_t connection_body_bytes = 2 * 32 * 1024 * 1024;

    // A request head's decoded size: name and value of every header plus 32 bytes each (HTTP/2's
    // measure), also for HTTP/1.1's raw head.
    static constexpr std::uint32_t kMaxHeaderListBytes = 64 * 1024;
    // HTTP/2: open streams per connection.
    static constexpr std::uint32_t kMaxConcurrentStreams = 128;
};

}  // namespace tovarlen::http_server
