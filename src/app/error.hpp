#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config_error.hpp"
#include "error/io_error.hpp"
#include "http_client/http_error.hpp"

namespace tovarlen {

// An error answer ready to send: the status and the compact JSON body; its content type is
// always "application/json".
struct ErrorResponse {
    int status = 500;
    std::string body;
};

// The one error type of the system's own operations.
class Error {
public:
    enum class Kind {
        Config,
        Http,
        Json,
        Llm,
        Intent,
        Image,
        Io,
        Timeout,
        InvalidRequest,
        Upstream,
        Routing,
        ToolExecution,
    };

    static Error config(ConfigError error) { return Error(Kind::Config, std::move(error)); }
    static Error http(http_client::HttpError error) { return Error(Kind::Http, std::move(error)); }
    static Error io(IoError error) { return Error(Kind::Io, std::move(error)); }
    // Every other kind carries a text; for Json it is the reader's or writer's message.
    static Error with_text(Kind kind, std::string text) { return Error(kind, std::move(text)); }
    static Error upstream(std::string text) { return with_text(Kind::Upstream, std::move(text)); }

    Kind kind() const noexcept { return kind_; }
    std::string_view code() const noexcept;
    int status() const noexcept;

    std::string display() const;
    // The display texts of the causes, outermost first.
    std::vector<std::string> causes() const;
    // `Config(Validation("..."))`, `Io(Os { code: 98, ... })`, `Upstream("...")`.
    std::string debug() const;

    ErrorResponse to_response() const;

private:
    using Payload = std::variant<std::string, ConfigError, http_client::HttpError, IoError>;
    Error(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
};

// The body of the proxy's own error answers: {"error":{"code":...,"message":...}}.
std::string error_body(std::string_view code, std::string_view message);

// An outbound failure and all its causes on one line, joined by " → ".
std::string error_chain(const http_client::HttpError& error);
std::string error_chain(const Error& error);

}  // namespace tovarlen
