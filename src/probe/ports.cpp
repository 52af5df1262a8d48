/*
 * Probes whether a TCP port can be bound and listened on, and searches upward for one that can.
 * The probe's socket is closed before port_state returns, so the result tells of that moment only
 * and reserves nothing.
 */
#include "probe/ports.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tovarlen::probe {

PortState port_state(const std::string& ip, std::uint16_t port) {
    addrinfo hints{};
    // Numeric only, so no name is looked up: a host name gives Unusable.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(ip.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
        return PortState::Unusable;
    }
    PortState state = PortState::Unusable;
    const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (fd >= 0) {
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // The branches below read errno straight after the failed bind or listen, before close can
        // change it.
        if (::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, 1) == 0) {
            state = PortState::Free;
        } else if (errno == EADDRINUSE) {
            state = PortState::InUse;
        } else if (errno == EACCES || errno == EPERM) {
            state = PortState::Denied;
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return state;
}

std::optional<std::uint16_t> free_port_from(const std::string& ip, std::uint16_t first,
                                            std::span<const std::uint16_t> avoid) {
    // The wider counter can pass 65535 without wrapping: from 65500 it tries at most 36 ports and
    // stops.
    for (std::uint32_t port = first; port < first + 100u && port <= 65535; ++port) {
        const auto candidate = static_cast<std::uint16_t>(port);
        if (std::find(avoid.begin(), avoid.end(), candidate) == avoid.end() &&
            port_state(ip, candidate) == PortState::Free) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace tovarlen::probe
