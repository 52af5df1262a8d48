// The JSON routes, the 404 answer, the cross-origin policy and the chat body rejections, over both
// protocols.

#include <gtest/gtest.h>

#include "e2e/http_call.hpp"
#include "e2e/proxy_process.hpp"

namespace tovarlen::e2e {
namespace {

// 33554432 bytes, the longest body the chat route takes in. The refusal cases send one byte more
// to get a 413, and exactly this many to show that a body at the limit still reaches the JSON
// parser.
constexpr std::size_t kMaxBody = 32 * 1024 * 1024;
// The 404 body is compared with this text whole, so a route added, renamed or moved in the proxy's
// own list has to be matched here.
const std::string kServed =
    "POST /v1/chat/completions, POST /v1/messages, POST /v1/messages/count_tokens, POST /v1/responses[/...], "
    "POST /v1/embeddings, POST /v1/completions, GET /v1/models, GET /health, GET /stats, GET /metrics";
constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";

class HttpSurface : public ::testing::TestWithParam<Protocol> {
protected:
    static void SetUpTestSuite() {
        port_ = free_port();
        // Upstream a has a key and a model, b has neither. That gives both values of has_api_key
        // in /stats, and a model list to which b adds nothing.
        proxy_ = new ProxyProcess(port_, config_yaml(port_, "http://127.0.0.1:9/v1", "http://127.0.0.1:9/v1/chat/completions",
                                                     "upstreams:\n  - {name: a, url: 'http://a/v1', api_key: k, models: [m1]}\n"
                                                     "  - {name: b, url: 'http://b/v1', models: []}\n"));
    }
    static void TearDownTestSuite() {
        delete proxy_;
        proxy_ = nullptr;
    }

    HttpReply call(const std::string& method, const std::string& path, std::vector<std::string> headers = {},
                   std::optional<std::string> body = std::nullopt, bool chunked = false) {
        // The fields are filled by position, so this line depends on the order in which HttpCall
        // declares them. GetParam() supplies the protocol, which is how a test runs once over
        // each. A body left out stays nullopt, distinct from an empty one.
        return perform(HttpCall{method, proxy_->url(path), std::move(headers), std::move(body), GetParam(), chunked});
    }

    // header() gives the first header of a name, so the three names of kVary must arrive together
    // in the first vary line; split over several lines they would not match.
    static void expect_cors(const HttpReply& reply) {
        EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
        EXPECT_EQ(reply.header("vary"), kVary);
    }

    // Static because set-up and tear-down are static functions and GoogleTest makes a new fixture
    // object for each test, while the process has to outlive them.
    static inline std::uint16_t port_ = 0;
    static inline ProxyProcess* proxy_ = nullptr;
};

TEST_P(HttpSurface, JsonRoutesAnswerEveryMethodAlike) {
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
        const HttpReply health = call(method, "/health");
        EXPECT_EQ(health.status, 200) << method;
        EXPECT_EQ(health.body, R"({"service":"tovarlen","status":"healthy","version":"0.1.0"})");
        EXPECT_EQ(health.header("content-type"), "application/json");
        expect_cors(health);

        // The local model first, then the upstreams' models, each owned by its upstream.
        const HttpReply models = call(method, "/v1/models");
        EXPECT_EQ(models.body, R"({"data":[{"created":1700000000,"id":"local-model","object":"model","owned_by":"tovarlen"},)"
                               R"({"created":1700000000,"id":"m1","object":"model","owned_by":"a"}],"object":"list"})");
        expect_cors(models);
    }
    // HTTP allows no body in an answer to HEAD, so the status is what shows that the route was
    // found.
    const HttpReply head = call("HEAD", "/health");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
}

TEST_P(HttpSurface, StatsOfAFreshProcessMirrorTheConfiguration) {
    // The query must not keep the path from matching its route.
    const HttpReply stats = call("GET", "/stats?verbose=1");
    EXPECT_EQ(stats.status, 200);
    EXPECT_EQ(stats.header("content-type"), "application/json");
    // Compared as one text, so key order, zero counters and empty lists count as well. The
    // upstreams' keys must show up as has_api_key only, not as their values.
    EXPECT_EQ(stats.body,
              R"({"cost":{},"image_pipeline_enabled":true,"llm":{"input_tokens":0,"output_tokens":0,"requests":0,)"
              R"("stream_input_tokens":0,"stream_output_tokens":0,"stream_requests":0,"total_tokens":0},)"
              R"("local":{"input_tokens_estimated":0,"requests":0},"local_llm":"http://127.0.0.1:9/v1/chat/completions",)"
              R"("per_model":{},"remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,)"
              R"("stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,)"
              R"("total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},"requests_processed":0,)"
              R"("tool_execution_enabled":true,"upstream":"http://127.0.0.1:9/v1","upstreams":[)"
              R"({"has_api_key":true,"models":["m1"],"name":"a","url":"http://a/v1"},)"
              R"({"has_api_key":false,"models":[],"name":"b","url":"http://b/v1"}]})");
}

TEST_P(HttpSurface, PreflightAndUnknownPaths) {
    const HttpReply preflight = call("OPTIONS", "/v1/chat/completions");
    EXPECT_EQ(preflight.status, 200);
    EXPECT_EQ(preflight.body, "");
    expect_cors(preflight);
    EXPECT_EQ(preflight.header("access-control-allow-methods"), "GET,POST,OPTIONS");
    EXPECT_EQ(preflight.header("access-control-allow-headers"), "*");
    // Browsers reject credentials combined with the wildcard origin, so this header has to be
    // missing altogether.
    EXPECT_FALSE(preflight.has_header("access-control-allow-credentials"));

    // Near misses of real routes: a trailing slash, another letter case and the bare root must not
    // match, since paths are compared exactly. The last one carries a query with quotes in it.
    for (const std::string path : {"/health/", "/HEALTH", "/", "/v1/chat/completions/", "/v1/unknown?q=\"x\""}) {
        const HttpReply missing = call("PUT", path);
        EXPECT_EQ(missing.status, 404) << path;
        EXPECT_EQ(missing.header("content-type"), "application/json");
        // The message names the path without its query: "/v1/unknown?q=..." is cut to
        // "/v1/unknown". Where there is no '?', find gives npos and substr keeps the whole path.
        EXPECT_EQ(missing.body, R"({"error":{"code":"NOT_FOUND","message":"No endpoint at PUT )" +
                                    path.substr(0, path.find('?')) +
                                    "; endpoints served: " + kServed + R"("}})")
            << path;
        expect_cors(missing);
    }
    EXPECT_TRUE(proxy_->wait_for_output("Not found: \"PUT\" \"/v1/unknown\""));
}

TEST_P(HttpSurface, ChatBodiesAreRefusedBeforeTheHandler) {
    struct Case {
        std::vector<std::string> headers;
        std::string body;
        bool chunked;
        long status;
        std::string text;
    };
    const std::string json = "Content-Type: application/json";
    // The rows fix the order of the checks. "{}" lacks `messages` too, yet a wrong content type
    // answers 415 first; then come size (413), syntax (400) and shape (422). A charset parameter
    // and a "+json" suffix pass the type check, "json-seq" does not. Columns count from 1 and
    // point at the last byte read: {"model":"m"} is 13 long, and the closing quote of "User" is
    // byte 39. The oversized body goes out both with its length announced and chunked, where the
    // size shows only while reading.
    const Case cases[] = {
        {{}, "{}", false, 415, "Expected request with `Content-Type: application/json`"},
        {{"Content-Type: text/plain"}, "{}", false, 415, "Expected request with `Content-Type: application/json`"},
        {{"Content-Type: application/json-seq"}, "{}", false, 415, "Expected request with `Content-Type: application/json`"},
        {{"Content-Type: application/json; charset=utf-8"}, "{", false, 400,
         "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
        {{"Content-Type: application/vnd.api+json"}, R"({"model":"m"})", false, 422,
         "Failed to deserialize the JSON body into the target type: missing field `messages` at line 1 column 13"},
        {{json}, R"({"model":"m","messages":[{"role":"User","content":"x"}]})", false, 422,
         "Failed to deserialize the JSON body into the target type: messages[0].role: unknown variant `User`, expected "
         "one of `system`, `user`, `assistant`, `tool`, `developer` at line 1 column 39"},
        // 32 MiB by default.
        {{json}, std::string(kMaxBody + 1, ' '), false, 413, "Failed to buffer the request body: length limit exceeded"},
        {{json}, std::string(kMaxBody + 1, ' '), true, 413, "Failed to buffer the request body: length limit exceeded"},
        {{json}, std::string(kMaxBody - 1, ' ') + "{", true, 400,
         "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 33554432"},
    };
    for (const Case& c : cases) {
        const HttpReply reply = call("POST", "/v1/chat/completions", c.headers, c.body, c.chunked);
        EXPECT_EQ(reply.status, c.status) << c.text;
        EXPECT_EQ(reply.body, c.text);
        // Unlike the 404 answer, these refusals are plain text, not JSON.
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
        expect_cors(reply);
    }
    // None of them reached the handler.
    EXPECT_NE(call("GET", "/stats").body.find(R"("requests_processed":0)"), std::string::npos);
}

// The lambda names the runs, so a report says Http1 or Http2 instead of an index.
INSTANTIATE_TEST_SUITE_P(Protocols, HttpSurface, ::testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& info) { return info.param == Protocol::Http1 ? "Http1" : "Http2"; });

}  // namespace
}  // namespace tovarlen::e2e
