/*
 * Picks which of a back end's headers reach the client, matching names by their lower-case form
 * and copying the values unchanged.
 */
#include "server/relayed_headers.hpp"

#include <algorithm>

#include "text/ascii.hpp"

namespace tovarlen {
namespace {

bool starts_with_lower_ascii(std::string_view text, std::string_view lower_prefix) {
    return text.size() >= lower_prefix.size() && equals_lower_ascii(text.substr(0, lower_prefix.size()), lower_prefix);
}

bool is_pacing_header(std::string_view name) {
    return equals_lower_ascii(name, "retry-after") || starts_with_lower_ascii(name, "x-ratelimit-");
}


}  // namespace

void add_relayed_headers(http_server::Headers& to, const http_client::Headers& from, Route route) {
    to.push_back({"x-tovarlen-route", std::string(route_name(route))});
    // The search for repeats starts here, so headers that were in `to` before are not taken for
    // repeats.
    const std::size_t first_relayed = to.size();
    for (const http_client::Header& header : from) {
        // A value with control bytes could end the header early or add one of its own: left out.
        if (!is_pacing_header(header.name) || !is_header_text(header.value)) {
            continue;
        }
        std::string name = lower_ascii(header.name);
        // "Retry-After: 5" followed by "retry-after: 9" relays only the 5. A value left out above
        // was never added, so a later one of the same name can still get through.
        const bool repeated = std::any_of(to.begin() + static_cast<std::ptrdiff_t>(first_relayed), to.end(),
                                          [&](const http_server::Header& relayed) { return relayed.name == name; });
        if (!repeated) {
            to.push_back({std::move(name), header.value});
        }
    }
}

void add_request_id(http_server::Headers& to, const http_client::Headers& from) {
    for (const http_client::Header& header : from) {
        if (equals_lower_ascii(header.name, "x-request-id")) {
            if (is_header_text(header.value)) {
                to.push_back({"x-tovarlen-request-id", header.value});
            }
            // Stops at the first match even when its value was left out, so a later duplicate is
            // never used instead.
            return;
        }
    }
}

}  // namespace tovarlen
