#include "relay/answer_headers.hpp"

#include <algorithm>

#include "text/ascii.hpp"

namespace tovarlen {
namespace {

bool starts_with_lower_ascii(std::string_view text, std::string_view lower_prefix) {
    return text.size() >= lower_prefix.size() && equals_lower_ascii(text.substr(0, lower_prefix.size()), lower_prefix);
}

// What a client paces itself by, where a redirect points, and how the body is encoded.
bool is_relayed_header(std::string_view name) {
    return equals_lower_ascii(name, "retry-after") || starts_with_lower_ascii(name, "x-ratelimit-") ||
           equals_lower_ascii(name, "location") || equals_lower_ascii(name, "content-encoding");
}

// The back end's first header of one of the names, as "x-tovarlen-request-id".
void add_request_id(http_server::Headers& to, const http_client::Headers& from,
                    std::span<const std::string_view> names) {
    const http_client::Header* id = http_client::first_header_of(from, names);
    if (id != nullptr && is_header_text(id->value)) {
        to.push_back({"x-tovarlen-request-id", id->value});
    }
}

// Whether a back end's header is for this hop, the answer's framing, its cookies or the
// cross-origin policy (which is the proxy's own), or says to be the proxy's.
bool stays_behind(std::string_view lower_name, const std::vector<std::string_view>& connection_values) {
    return lower_name == "content-length" || lower_name == "set-cookie" || lower_name.starts_with("access-control-") ||
           lower_name.starts_with("x-tovarlen-") || http_client::is_hop_by_hop(lower_name, connection_values);
}

http_server::Headers passed_through(Route route, const http_client::Headers& from) {
    const std::vector<std::string_view> connection_values = http_client::connection_values(from);
    http_server::Headers to;
    for (const http_client::Header& header : from) {
        std::string name = lower_ascii(header.name);
        // A value with control bytes could end the header early or add one of its own: left out.
        if (!stays_behind(name, connection_values) && is_header_text(header.value)) {
            to.push_back({std::move(name), header.value});
        }
    }
    to.push_back({"x-tovarlen-route", std::string(route_name(route))});
    add_request_id(to, from, http_client::kRequestIdHeaders);
    return to;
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

AnswerHeaders answer_header_policy(const Booking& booking) noexcept {
    if (booking.endpoint != Endpoint::Chat) {
        return AnswerHeaders::PassThrough;
    }
    return booking.route == Route::Remote && !booking.stream ? AnswerHeaders::ChatWithRequestId : AnswerHeaders::Chat;
}

http_server::Headers answer_headers(AnswerHeaders policy, RelayedBody body, Route route,
                                    const http_client::Headers& from) {
    if (policy == AnswerHeaders::PassThrough) {
        return passed_through(route, from);
    }
    http_server::Headers to;
    if (body == RelayedBody::EventStream) {
        to = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}, {"x-accel-buffering", "no"}};
    } else {
        to = {{"content-type", "application/json"}};
    }
    if (policy == AnswerHeaders::ChatWithRequestId) {
        add_request_id(to, from, std::span(http_client::kRequestIdHeaders).first(1));  // chat's: "x-request-id"
    }
    to.push_back({"x-tovarlen-route", std::string(route_name(route))});
    add_back_end_headers(to, from);
    return to;
}

}  // namespace tovarlen
