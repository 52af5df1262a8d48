/*
 * Turns an Error into what clients and logs see. One table, indexed by kind, supplies the name,
 * code, status and message prefix, and the payload variant supplies the detail. Display text feeds
 * both the JSON answer and the one-line chain, which appends the causes to it.
 */
#include "app/error.hpp"

#include <array>

#include "json/writer.hpp"

namespace tovarlen {
namespace {

struct KindInfo {
    std::string_view name;
    std::string_view code;
    int status;
    std::string_view prefix;
};

// Rows stand in the order of Error::Kind, because info() indexes by the enumerator's value. A kind
// added or moved in the enum needs the same change here, or errors would answer with another
// kind's code and status.
constexpr std::array<KindInfo, 12> kKinds = {{
    {"Config", "CONFIG_ERROR", 500, "Configuration error: "},
    {"Http", "HTTP_ERROR", 502, "HTTP request error: "},
    {"Json", "JSON_ERROR", 400, "JSON error: "},
    {"Llm", "LLM_ERROR", 502, "LLM inference error: "},
    {"Intent", "INTENT_ERROR", 500, "Intent classification error: "},
    {"Image", "IMAGE_ERROR", 422, "Image processing error: "},
    {"Io", "IO_ERROR", 500, "IO error: "},
    {"Timeout", "TIMEOUT_ERROR", 504, "Timeout error: "},
    {"InvalidRequest", "INVALID_REQUEST", 400, "Invalid request: "},
    {"Upstream", "UPSTREAM_ERROR", 502, "Upstream error: "},
    {"Routing", "ROUTING_ERROR", 500, "Routing error: "},
    {"ToolExecution", "TOOL_EXECUTION_ERROR", 500, "Tool execution error: "},
}};

const KindInfo& info(Error::Kind kind) {
    return kKinds[static_cast<std::size_t>(kind)];
}

// Takes the head by value and appends to it, so an error without causes comes back as its display
// text alone.
std::string joined_chain(std::string head, const std::vector<std::string>& causes) {
    for (const std::string& cause : causes) {
        head += " \u2192 ";
        head += cause;
    }
    return head;
}

}  // namespace

std::string_view Error::code() const noexcept {
    return info(kind_).code;
}

int Error::status() const noexcept {
    return info(kind_).status;
}

std::string Error::display() const {
    std::string text(info(kind_).prefix);
    std::visit(
        [&](const auto& payload) {
            // The text kinds hold a plain string, while the other payload types have their own
            // display(); the branch is chosen at compile time, as a string has no such method.
            if constexpr (std::is_same_v<std::decay_t<decltype(payload)>, std::string>) {
                text += payload;
            } else {
                text += payload.display();
            }
        },
        payload_);
    return text;
}

// The payload's own text comes first, without the prefix, so a chain repeats it: a Json error with
// text "bad" gives "JSON error: bad → bad". Text kinds other than Json report no causes.
std::vector<std::string> Error::causes() const {
    std::vector<std::string> causes;
    if (const auto* config = std::get_if<ConfigError>(&payload_)) {
        causes.push_back(config->display());
        // An empty text means there is no inner cause, and is left out so that the chain does not
        // end in a bare arrow.
        if (std::string inner = config->cause_display(); !inner.empty()) {
            causes.push_back(std::move(inner));
        }
    } else if (const auto* http = std::get_if<http_client::HttpError>(&payload_)) {
        causes.push_back(http->display());
        causes.insert(causes.end(), http->causes().begin(), http->causes().end());
    } else if (const auto* io = std::get_if<IoError>(&payload_)) {
        causes.push_back(io->display());
    } else if (kind_ == Kind::Json) {
        causes.push_back(std::get<std::string>(payload_));
    }
    return causes;
}

std::string Error::debug() const {
    std::string inner = std::visit(
        [](const auto& payload) {
            if constexpr (std::is_same_v<std::decay_t<decltype(payload)>, std::string>) {
                return debug_quoted(payload);
            } else {
                return payload.debug();
            }
        },
        payload_);
    return std::string(info(kind_).name) + "(" + inner + ")";
}

ErrorResponse Error::to_response() const {
    return {status(), error_body(code(), display())};
}

std::string error_body(std::string_view code, std::string_view message) {
    std::string body;
    json::Writer writer(body);
    writer.begin_object();
    writer.key("error");
    writer.begin_object();
    writer.key("code");
    writer.string(code);
    writer.key("message");
    writer.string(message);
    writer.end_object();
    writer.end_object();
    return body;
}

std::string error_chain(const http_client::HttpError& error) {
    return joined_chain(error.display(), error.causes());
}

std::string error_chain(const Error& error) {
    return joined_chain(error.display(), error.causes());
}

}  // namespace tovarlen
