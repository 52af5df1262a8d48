/*
 * Parses and prints the listening address. parse_bind_address splits the host from the port, reads
 * the port as a decimal number, and passes the host through inet_pton and inet_ntop, so that the
 * stored text has one canonical form. is_loopback compares that text and relies on the form. Every
 * parse failure gives the same message.
 */
#include "surface/bind_address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <optional>

namespace tovarlen {
namespace {

constexpr const char* kSyntaxError = "invalid socket address syntax";

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // Five digits reach at most 99999, which fits `value`, so the range test below sees the true
    // number. Leading zeros count towards the five: "00080" is port 80, "000080" is refused.
    if (text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string BindAddress::display() const {
    return (is_v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

bool BindAddress::is_loopback() const {
    // Enough for canonical text only: "[0:0:0:0:0:0:0:1]:80" has been stored as "::1" by the
    // parser.
    return is_v6 ? ip == "::1" : ip.starts_with("127.");
}

Expected<BindAddress, std::string> parse_bind_address(std::string_view text) {
    BindAddress address;
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        const std::size_t close = text.find("]:");
        if (close == std::string_view::npos) {
            return Unexpected{std::string(kSyntaxError)};
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        address.is_v6 = true;
    } else {
        // Split at the last colon, so an IPv6 address without brackets keeps colons in its host,
        // and inet_pton then refuses it as IPv4.
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            return Unexpected{std::string(kSyntaxError)};
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    auto parsed_port = parse_port(port);
    if (!parsed_port) {
        return Unexpected{std::string(kSyntaxError)};
    }
    address.port = *parsed_port;

    const std::string host_text(host);
    unsigned char binary[16];
    const int family = address.is_v6 ? AF_INET6 : AF_INET;
    if (host_text.empty() || ::inet_pton(family, host_text.c_str(), binary) != 1) {
        return Unexpected{std::string(kSyntaxError)};
    }
    char canonical[INET6_ADDRSTRLEN];
    ::inet_ntop(family, binary, canonical, sizeof canonical);
    address.ip = canonical;
    return address;
}

}  // namespace tovarlen
