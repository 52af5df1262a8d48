#pragma once

#include <string_view>

namespace tovarlen {

// Whether a host name or address can only mean this machine: "localhost" or a name under
// ".localhost" (any letter case), an address in 127.0.0.0/8, or ::1 or an IPv4 loopback address
// mapped into IPv6 ("[::ffff:127.0.0.1]", brackets optional). `host` carries no port.
bool is_loopback_name(std::string_view host);

}  // namespace tovarlen
