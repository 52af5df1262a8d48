#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tovarlen {

// The protocol endpoints the proxy relays, each counted under its name in "/metrics".
enum class Endpoint { Chat };

inline constexpr std::array<Endpoint, 1> kEndpoints = {Endpoint::Chat};

constexpr std::string_view endpoint_name(Endpoint endpoint) noexcept {
    constexpr std::array<std::string_view, kEndpoints.size()> kNames = {"chat"};
    return kNames[static_cast<std::size_t>(endpoint)];
}

}  // namespace tovarlen
