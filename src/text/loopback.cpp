#include "text/loopback.hpp"

#include <arpa/inet.h>

#include <string>

#include "text/ascii.hpp"

namespace tovarlen {
namespace {

bool is_loopback_ipv4(const std::string& text) {
    in_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

bool is_loopback_ipv6(const std::string& text) {
    in6_addr address{};
    if (::inet_pton(AF_INET6, text.c_str(), &address) != 1) {
        return false;
    }
    return IN6_IS_ADDR_LOOPBACK(&address) || (IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127);
}

}  // namespace

bool is_loopback_name(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return is_loopback_ipv6(std::string(host.substr(1, host.size() - 2)));
    }
    if (host.find(':') != std::string_view::npos) {
        return is_loopback_ipv6(std::string(host));
    }
    constexpr std::string_view kSuffix = ".localhost";
    if (host.ends_with('.')) {
        host.remove_suffix(1);  // the root label
    }
    return equals_lower_ascii(host, "localhost") ||
           (host.size() > kSuffix.size() && equals_lower_ascii(host.substr(host.size() - kSuffix.size()), kSuffix)) ||
           is_loopback_ipv4(std::string(host));
}

}  // namespace tovarlen
