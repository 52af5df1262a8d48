/*
 * Checks what callers get to see of an Error: an HTTP status, a code, a display text and a debug
 * form. Values come from the factories, with_text or upstream for kinds that carry just a message,
 * and config, http and io for those that wrap another error. Such values are then passed through
 * to_response, error_chain and debug, where a wrapped error shows up as nested text or as a
 * further link.
 */
#include "app/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tovarlen {
namespace {

using Kind = Error::Kind;

TEST(Error, EveryKindHasItsStatusCodeAndText) {
    struct Case {
        Kind kind;
        int status;
        std::string code;
        std::string display;
    };
    // Several kinds share a status, for example Json and InvalidRequest with 400, so the code and
    // not the status tells them apart.
    const Case cases[] = {
        {Kind::Json, 400, "JSON_ERROR", "JSON error: x"},
        {Kind::Llm, 502, "LLM_ERROR", "LLM inference error: x"},
        {Kind::Intent, 500, "INTENT_ERROR", "Intent classification error: x"},
        {Kind::Image, 422, "IMAGE_ERROR", "Image processing error: x"},
        {Kind::Timeout, 504, "TIMEOUT_ERROR", "Timeout error: x"},
        {Kind::InvalidRequest, 400, "INVALID_REQUEST", "Invalid request: x"},
        {Kind::Upstream, 502, "UPSTREAM_ERROR", "Upstream error: x"},
        {Kind::Routing, 500, "ROUTING_ERROR", "Routing error: x"},
        {Kind::ToolExecution, 500, "TOOL_EXECUTION_ERROR", "Tool execution error: x"},
    };
    for (const auto& c : cases) {
        const Error error = Error::with_text(c.kind, "x");
        EXPECT_EQ(error.status(), c.status) << c.code;
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.display(), c.display);
    }
    // Prefixes nest: Error puts its own in front of the text of ConfigError, which already has
    // one.
    const Error config = Error::config(ConfigError::validation("bad"));
    EXPECT_EQ(config.status(), 500);
    EXPECT_EQ(config.code(), "CONFIG_ERROR");
    EXPECT_EQ(config.display(), "Configuration error: Invalid configuration: bad");
    const Error http = Error::http(http_client::HttpError(http_client::HttpError::Kind::Connect, "http://h/", {}));
    EXPECT_EQ(http.status(), 502);
    EXPECT_EQ(http.code(), "HTTP_ERROR");
    EXPECT_EQ(http.display(), "HTTP request error: error sending request for url (http://h/)");
    // The number 98 is the value of EADDRINUSE on Linux; other platforms use different ones.
    const Error io = Error::io(IoError::from_errno(EADDRINUSE));
    EXPECT_EQ(io.status(), 500);
    EXPECT_EQ(io.code(), "IO_ERROR");
    EXPECT_EQ(io.display(), "IO error: Address already in use (os error 98)");
}

// The message is the display text, prefix included. Quotes, backslashes and line breaks are
// escaped, while the UTF-8 bytes of é pass through unchanged.
TEST(Error, ResponseBodyIsCompactAndEscaped) {
    struct Case {
        Error error;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {Error::upstream("Failed to call upstream: \"q\" \\ \n caf\xc3\xa9"), 502,
         "{\"error\":{\"code\":\"UPSTREAM_ERROR\",\"message\":\"Upstream error: Failed to call upstream: "
         "\\\"q\\\" \\\\ \\n caf\xc3\xa9\"}}"},
        {Error::with_text(Kind::InvalidRequest, ""), 400,
         R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: "}})"},
    };
    for (const auto& c : cases) {
        const ErrorResponse response = c.error.to_response();
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
    }
}

TEST(Error, ChainsJoinCausesWithArrows) {
    // The list runs from the outer cause to the inner one, and the chain keeps that order after
    // the error's own text.
    const http_client::HttpError refused(http_client::HttpError::Kind::Connect,
                                         "http://127.0.0.1:9/v1/chat/completions",
                                         {"Couldn't connect to server: Failed to connect to 127.0.0.1 port 9",
                                          "Connection refused (os error 111)"});
    EXPECT_EQ(error_chain(refused),
              "error sending request for url (http://127.0.0.1:9/v1/chat/completions) \u2192 Couldn't connect to "
              "server: Failed to connect to 127.0.0.1 port 9 \u2192 Connection refused (os error 111)");
    // The text for Body leaves out the URL, unlike the one for Connect.
    const http_client::HttpError bare(http_client::HttpError::Kind::Body, "http://h/", {});
    EXPECT_EQ(error_chain(bare), "error reading a body from connection");
    EXPECT_EQ(error_chain(Error::upstream("x")), "Upstream error: x");
    // The system text appears twice: the display of an io error already contains its cause, and
    // the chain then adds that cause as a link.
    EXPECT_EQ(error_chain(Error::io(IoError::from_errno(EADDRINUSE))),
              "IO error: Address already in use (os error 98) \u2192 Address already in use (os error 98)");
}

// The debug form wraps the kind's name around the inner error and escapes strings a second time,
// so a single backslash in the message is shown as two. An io error appears as Os with its number
// or, when built by custom, as Custom with the given kind name.
TEST(Error, DiagnosticFormsNestKindsAndQuoteStrings) {
    EXPECT_EQ(Error::config(ConfigError::validation("Invalid bind address: invalid socket address syntax")).debug(),
              R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
    EXPECT_EQ(Error::io(IoError::from_errno(EADDRINUSE)).debug(),
              R"(Io(Os { code: 98, kind: AddrInUse, message: "Address already in use" }))");
    EXPECT_EQ(Error::io(IoError::custom("Other", "Server error: \"x\"")).debug(),
              R"(Io(Custom { kind: Other, error: "Server error: \"x\"" }))");
    EXPECT_EQ(Error::upstream("a\\b").debug(), R"(Upstream("a\\b"))");
    EXPECT_EQ(ConfigError::parse(YamlError{"duplicate field `bind`", 3, 3}).debug(),
              R"(Parse(Error("duplicate field `bind`", line: 3, column: 3)))");
}

}  // namespace
}  // namespace tovarlen
