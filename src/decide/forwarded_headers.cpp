/*
 * Copies a client's headers for a back end in their original order, leaving out those of a single
 * hop, those the relay sets itself and, unless asked for, the credentials. Other repeated headers
 * all pass, but content-type only once.
 */
#include "decide/forwarded_headers.hpp"

#include <algorithm>
#include <array>

namespace tovarlen {
namespace {

// Besides the fields of one hop: what the relay sets itself, or must not pass on.
constexpr std::array<std::string_view, 5> kNeverForwarded = {"host", "content-length", "expect", "cookie",
                                                             "accept-encoding"};

}  // namespace

http_client::Headers forwarded_headers(const http_server::Headers& from, bool with_credentials) {
    // Collected before the loop, since a connection header may name a header that stands earlier
    // in the list.
    const std::vector<std::string_view> connection_values = http_client::connection_values(from);
    http_client::Headers to;
    bool content_type_seen = false;
    for (const http_server::Header& header : from) {
        const std::string& name = header.name;  // lower case already
        if (std::find(kNeverForwarded.begin(), kNeverForwarded.end(), name) != kNeverForwarded.end() ||
            name.starts_with("x-tovarlen-") || http_client::is_hop_by_hop(name, connection_values)) {
            continue;
        }
        // With the client's keys left out here, a caller can append a configured one without
        // sending two.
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
