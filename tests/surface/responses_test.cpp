/*
 * Checks the building blocks of the proxy's own answers: which content types count as JSON, the
 * cross-origin headers and the error bodies. Bodies are compared as exact text and headers as
 * ordered lists, so a change in key order, header order or wording fails here.
 */
#include "surface/responses.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace tovarlen {
namespace {

using http_server::Headers;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Turns headers into plain pairs, so that a comparison covers names, values, order and repeats
// alike.
Pairs pairs(const Headers& headers) {
    Pairs result;
    for (const auto& header : headers) {
        result.emplace_back(header.name, header.value);
    }
    return result;
}

TEST(IsJsonContentType, ApplicationJsonOrPlusJsonSubtype) {
    struct Case {
        std::string value;
        bool expected;
    };
    // Case is ignored, and parameters may follow after a semicolon, so "application/json garbage"
    // fails. A +json suffix must end the subtype and have something before it: "vnd.api+json"
    // passes, "+json" and "json+xml" do not.
    const Case cases[] = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"application/json;charset=UTF-8", true},
        {"APPLICATION/JSON", true},
        {"Application/Json; Charset=utf-8", true},
        {"application/vnd.api+json", true},
        {"application/problem+JSON; q=1", true},
        {"application/+json", false},
        {"application/json-seq", false},
        {"application/jsonx", false},
        {"application/xjson", false},
        {"application/json+xml", false},
        {"text/json", false},
        {"text/plain", false},
        {"application/", false},
        {"application", false},
        {"/json", false},
        {"json", false},
        {"application/js on", false},
        {"application/json garbage", false},
        {"", false},
        {";", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_json_content_type(c.value), c.expected) << c.value;
    }
}

TEST(PreflightResponse, OkEmptyWithCrossOriginHeadersInOrder) {
    const http_server::Response response = preflight_response();
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.body.empty());
    EXPECT_FALSE(response.stream);
    // The same origin and vary values that add_cors_headers appends, followed by the two headers
    // that only a preflight answer needs.
    const Pairs expected = {
        {"access-control-allow-origin", "*"},
        {"vary", "origin, access-control-request-method, access-control-request-headers"},
        {"access-control-allow-methods", "GET,POST,OPTIONS"},
        {"access-control-allow-headers", "*"},
    };
    EXPECT_EQ(pairs(response.headers), expected);
}

TEST(AddCorsHeaders, AppendsOriginAndVary) {
    // The header already there must stay first and unchanged, since the new ones are added at the
    // end.
    Headers headers = {{"content-type", "application/json"}};
    add_cors_headers(headers);
    const Pairs expected = {
        {"content-type", "application/json"},
        {"access-control-allow-origin", "*"},
        {"vary", "origin, access-control-request-method, access-control-request-headers"},
    };
    EXPECT_EQ(pairs(headers), expected);
}

TEST(ErrorResponse, StatusJsonBodyAndOneContentType) {
    struct Case {
        Error error;
        int status;
        std::string body;
    };
    // Each kind of error has its own status, code and message prefix: a Timeout with the text
    // "slow" gives 504, TIMEOUT_ERROR and "Timeout error: slow". The quotes and the newline in the
    // first text must arrive as JSON escapes; the raw strings show them as they are sent.
    const Case cases[] = {
        {Error::upstream("Failed to call upstream: \"x\"\n"), 502,
         R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: \"x\"\n"}})"},
        {Error::with_text(Error::Kind::Timeout, "slow"), 504,
         R"({"error":{"code":"TIMEOUT_ERROR","message":"Timeout error: slow"}})"},
        {Error::with_text(Error::Kind::InvalidRequest, ""), 400,
         R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: "}})"},
    };
    for (const auto& c : cases) {
        const http_server::Response response = error_response(c.error);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        // Comparing the full list shows that there is one content type and no cross-origin header;
        // a caller that wants those adds them with add_cors_headers.
        EXPECT_EQ(pairs(response.headers), (Pairs{{"content-type", "application/json"}}));
        EXPECT_FALSE(response.stream);
    }
}

}  // namespace
}  // namespace tovarlen
