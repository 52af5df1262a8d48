#pragma once

// Whether the proxy could listen at an address, found by binding it for a moment as the listener
// would (address reuse on, so that connections still closing do not count).

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tovarlen::probe {

enum class PortState { Free, InUse, Denied, Unusable };

PortState port_state(const std::string& ip, std::uint16_t port);

// The first free port at `ip` from `first` on, passing over those in `avoid` (where model servers
// usually listen); none within a hundred.
std::optional<std::uint16_t> free_port_from(const std::string& ip, std::uint16_t first,
                                            std::span<const std::uint16_t> avoid);

}  // namespace tovarlen::probe
