#include "relay/answer_headers.hpp"

#include <algorithm>

#include "text/ascii.hpp"

namespace tovarlen {
namespace {

bool starts_with_lower_ascii(std::string_view text, std::string_view lower_prefix) {
    return text.size() >= lower_prefix.size() && equals_lower_ascii(text.substr(0, lower_prefix.size()), lower_prefix);
}

// What a client paces itself by, and where a redirect points.
bool is_relayed_header(std::string_view name) {
    return equals_lower_ascii(name, "retry-after") || starts_with_lower_ascii(name, "x-ratelimit-") ||
           equals_lower_ascii(name, "location");
}

void add_request_id(http_server::Headers& to, const http_client::Headers& from) {
    for (const http_client::Header& header : from) {
        if (equals_lower_ascii(header.name, "x-request-id")) {
            if (is_header_text(header.value)) {
                to.push_back({"x-tovarlen-request-id", header.value});
            }
            return;
        }
    }
}

void add_back_end_headers(http_server::Headers& to, const http_client::Headers& from) {
    const std::size_t first_relayed = to.size();
    for (const http_client::Header& header : from) {
        // A value with control bytes could end the header early or add one of its own: left out.
        if (!is_relayed_header(header.name) || !is_header_text(header.value)) {
            continue;
        }
        std::string name = lower_ascii(header.name);
        const bool repeated = std::any_of(to.begin() + static_cast<std::ptrdiff_t>(first_relayed), to.end(),
                                          [&](const http_server::Header& relayed) { return relayed.name == name; });
        if (!repeated) {
            to.push_back({std::move(name), header.value});
        }
    }
}

}  // namespace

http_server::Headers answer_headers(AnswerHeaders policy, RelayedBody body, Route route,
                                    const http_client::Headers& from) {
    http_server::Headers to;
    if (body == RelayedBody::EventStream) {
        to = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}, {"x-accel-buffering", "no"}};
    } else {
        to = {{"content-type", "application/json"}};
    }
    if (policy == AnswerHeaders::ChatWithRequestId) {
        add_request_id(to, from);
    }
    to.push_back({"x-tovarlen-route", std::string(route_name(route))});
    add_back_end_headers(to, from);
    return to;
}

}  // namespace tovarlen
