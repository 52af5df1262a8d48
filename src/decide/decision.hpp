#pragma once

// Where a request goes and what is sent, decided before anything is sent: a plain value made by a
// pure function per protocol, and carried out by the relay.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounting/booking.hpp"
#include "translate/tool_names.hpp"
#include "http_client/client_settings.hpp"
#include "http_client/header.hpp"
#include "http_client/request_body.hpp"
#include "logging/level.hpp"

namespace tovarlen {

// What goes to the back end.
struct OutboundRequest {
    std::string url;
    http_client::RequestBody body;
    http_client::Headers headers;
    http_client::TimeLimit limit = http_client::TimeLimit::WholeRequest;
    // When another attempt could follow: how long the answer may take to begin.
    std::optional<std::chrono::milliseconds> first_byte_limit;
};

struct LogLine {
    logging::Level level = logging::Level::Info;
    std::string text;
};

// The back end a request goes to, as logs and reports name it: the local model, an upstream of
// the configuration by its name, or the default remote.
inline constexpr std::string_view kLocalBackEnd = "local";
inline constexpr std::string_view kDefaultBackEnd = "default";

// A request of an agent's protocol sent as a chat completion, whose answer is translated back.
struct Translation {
    Protocol from;
    std::shared_ptr<const translate::ToolNames> tool_names;  // Responses' tools, to name calls back
    std::vector<std::string> hosted_tools;  // the provider's own tools, left out
    // The chat request asks for a reasoning effort, which the model may refuse: the agent's request
    // is kept to translate it again without.
    bool reasoning_effort = false;
};

struct Decision {
    Booking booking;  // the route, and the model the answer is counted and logged under
    std::string asked_model;   // as the client named it, before any alias
    std::string client_model;  // as the client named it after its alias (the local model's lines name it)
    std::string back_end;      // kLocalBackEnd, an upstream's name, or kDefaultBackEnd
    OutboundRequest request;
    // Lines written when the decision is carried out, in order, before anything is sent.
    std::vector<LogLine> notes;
    std::uint64_t body_estimate = 0;          // the messages' text bytes, which chat's lines show
    std::optional<std::string> probe_target;  // "host:port" checked in the background when a stream cannot be sent
    std::optional<Translation> translation;
};

}  // namespace tovarlen
