#pragma once

// Where a request goes and how its exchange is carried out, decided before anything is sent: a
// plain value made by a pure function per protocol, and carried out by the relay.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounting/booking.hpp"
#include "http_client/client_settings.hpp"
#include "http_client/header.hpp"
#include "logging/level.hpp"

namespace tovarlen {

// What goes to the back end.
struct OutboundRequest {
    std::string url;
    std::string body;
    http_client::Headers headers;
    http_client::TimeLimit limit = http_client::TimeLimit::WholeRequest;
};

struct LogLine {
    logging::Level level = logging::Level::Info;
    std::string text;
};

// The line written when the request cannot be sent; each names the model, the time spent and the
// failure's classes and causes.
enum class SendFailureLine { None, NonStreamRemote, NonStreamLocal, StreamRemote, StreamLocal, Relay };

// The line written once a whole answer has been relayed.
enum class CompletionLine { None, NonStream, Local };

// Which of the back end's answer headers reach the client: chat's fixed ones with the pacing and
// route headers, and the request id of a remote answer; or, on the endpoints relayed byte for
// byte, the back end's own (see answer_headers).
enum class AnswerHeaders { Chat, ChatWithRequestId, PassThrough };

// The back end a request goes to, as logs and reports name it: the local model, an upstream of
// the configuration by its name, or the default remote.
inline constexpr std::string_view kLocalBackEnd = "local";
inline constexpr std::string_view kDefaultBackEnd = "default";

struct Decision {
    Booking booking;  // the route, and the model the answer is counted and logged under
    std::string asked_model;  // as the client named it, before any alias
    std::string back_end;     // kLocalBackEnd, an upstream's name, or kDefaultBackEnd
    OutboundRequest request;
    // Lines written when the decision is carried out, in order, before anything is sent.
    std::vector<LogLine> notes;

    SendFailureLine send_failure_line = SendFailureLine::None;
    std::string logged_model;      // the model the send-failure line names
    std::string logged_url;        // the URL the relay's lines name
    std::uint64_t body_estimate = 0;  // for the send-failure line
    std::optional<std::string> probe_target;  // checked in the background when sending fails
    // What the client's error says before the client's error text, when sending or reading fails.
    std::string_view send_failed = "Failed to call upstream: ";
    std::string_view read_failed = "Failed to read upstream response: ";

    CompletionLine completion_line = CompletionLine::None;
    AnswerHeaders answer_headers = AnswerHeaders::Chat;
};

}  // namespace tovarlen
