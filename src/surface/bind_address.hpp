#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error/expected.hpp"

namespace tovarlen {

// The listening address: an IP literal and a port. Host names are not resolved.
struct BindAddress {
    std::string ip;  // canonical text form, without brackets
    std::uint16_t port = 0;
    bool is_v6 = false;

    // "127.0.0.1:8080" or "[::1]:8080".
    std::string display() const;
    // 127.0.0.0/8 or ::1: only this machine can connect.
    bool is_loopback() const;
};

// Parses "a.b.c.d:port" or "[v6]:port"; the error is the parser's message.
Expected<BindAddress, std::string> parse_bind_address(std::string_view text);

}  // namespace tovarlen
