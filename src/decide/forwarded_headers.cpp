#include "decide/forwarded_headers.hpp"

#include <algorithm>
#include <array>

#include "text/ascii.hpp"

namespace tovarlen {
namespace {

constexpr std::array<std::string_view, 11> kNeverForwarded = {
    "connection", "keep-alive", "te", "trailer", "transfer-encoding", "upgrade",
    "host",       "content-length", "expect", "cookie", "accept-encoding"};

// The names a "Connection" header lists, which are for this hop only.
bool named_by_connection(const http_server::Headers& from, std::string_view name) {
    for (const http_server::Header& header : from) {
        if (header.name != "connection") {
            continue;
        }
        std::string_view list = header.value;
        while (!list.empty()) {
            const std::size_t comma = list.find(',');
            std::string_view token = list.substr(0, comma);
            while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) {
                token.remove_prefix(1);
            }
            while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) {
                token.remove_suffix(1);
            }
            if (equals_lower_ascii(token, name)) {
                return true;
            }
            list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
        }
    }
    return false;
}

}  // namespace

http_client::Headers forwarded_headers(const http_server::Headers& from, bool with_credentials) {
    http_client::Headers to;
    bool content_type_seen = false;
    for (const http_server::Header& header : from) {
        const std::string& name = header.name;  // lower case already
        if (std::find(kNeverForwarded.begin(), kNeverForwarded.end(), name) != kNeverForwarded.end() ||
            name.starts_with("proxy-") || name.starts_with("x-tovarlen-") || named_by_connection(from, name)) {
            continue;
        }
        if (!with_credentials && (name == "authorization" || name == "x-api-key")) {
            continue;
        }
        if (name == "content-type") {
            if (content_type_seen) {
                continue;
            }
            content_type_seen = true;
        }
        to.push_back({name, header.value});
    }
    return to;
}

}  // namespace tovarlen
