/*
 * Checks what the router settles from the request head, before any body is read. A single router
 * is built from a small configuration, and each case goes through on_head, which either gives a
 * finished answer or asks for the body with a size limit. No case gets as far as sending anything
 * upstream, so a back end that always fails to connect is enough.
 */
#include "surface/router.hpp"

#include <gtest/gtest.h>

#include "support/no_back_end.hpp"

namespace tovarlen {
namespace {

using testing::NoBackEnd;

// The path goes in without its query: "/HEALTH?x=" and what follows it is reported as "/HEALTH".
std::string not_found(const std::string& method, const std::string& path) {
    return R"({"error":{"code":"NOT_FOUND","message":"No endpoint at )" + method + " " + path +
           "; endpoints served: POST /v1/chat/completions, POST /v1/messages, POST /v1/messages/count_tokens, "
           "POST /v1/responses[/...], POST /v1/embeddings, POST /v1/completions, GET /v1/models, GET /health, "
           R"(GET /stats, GET /metrics"}})";
}

// What the router decides from a request head alone: an answer at once (its status), or a body
// to read up to a limit.
TEST(RouterHead, DecidesFromTheHeadAlone) {
    Config config;
    // The quote in the name shows that the model list escapes it. The team upstream lists the same
    // model, yet it must appear only once, first and owned by "tovarlen".
    config.llm.model = "m\"q";
    config.server.max_request_body_mib = 3;
    config.upstreams = {{.name = "team", .url = "https://team/v1", .models = {"big", "m\"q"}},
                        {.name = "lab", .url = "http://lab/v1", .models = {"small"}}};
    auto state = std::make_shared<const AppState>(AppState::create(config, 1));
    // The policy has empty lists and the loopback flag set, so only loopback origins and hosts
    // pass; the 403 cases below depend on that.
    Router router(state, std::make_unique<NoBackEnd>(), state->counters->shard(0), nullptr, AccessPolicy{{}, {}, true});

    struct Case {
        std::string method;
        std::string target;
        http_server::Headers headers;
        std::optional<int> status;  // no value: the body is read, up to the configured limit
        std::string body;
    };
    // TOVARLEN_VERSION is a string literal that the compiler joins with its neighbours. The space
    // before it is needed, or it would be read as a literal suffix.
    const std::string health = R"({"service":"tovarlen","status":"healthy","version":")" TOVARLEN_VERSION R"("})";
    // Health and the model list answer to any method, but a final slash or other case makes a
    // different path. The chat endpoint checks the content type, so a GET without one gets 415,
    // not 404. The origin is judged before preflight, hence 403 for OPTIONS from "null". The body
    // is left empty in 403 cases because it is not compared.
    const Case cases[] = {
        {"GET", "/health", {}, 200, health},
        {"POST", "/health?x=1", {}, 200, health},
        {"PUT", "/v1/models", {}, 200,
         R"({"data":[{"created":1700000000,"id":"m\"q","object":"model","owned_by":"tovarlen"},)"
         R"({"created":1700000000,"id":"big","object":"model","owned_by":"team"},)"
         R"({"created":1700000000,"id":"small","object":"model","owned_by":"lab"}],"object":"list"})"},
        {"GET", "/health/", {}, 404, not_found("GET", "/health/")},
        {"DELETE", "/HEALTH?x=\"", {}, 404, not_found("DELETE", "/HEALTH")},
        {"OPTIONS", "/anything", {{"origin", "http://localhost:3000"}}, 200, ""},
        {"GET", "/v1/chat/completions", {}, 415, "Expected request with `Content-Type: application/json`"},
        {"POST", "/v1/chat/completions", {{"content-type", "text/plain"}}, 415,
         "Expected request with `Content-Type: application/json`"},
        {"POST", "/v1/chat/completions", {{"content-type", "application/json; charset=utf-8"}}, std::nullopt, ""},
        {"POST", "/v1/chat/completions", {{"content-type", "application/problem+json"}}, std::nullopt, ""},
        {"POST", "/v1/chat/completions", {{"content-type", "application/json"}, {"origin", "https://evil.example"}},
         403, ""},
        {"OPTIONS", "/v1/chat/completions", {{"origin", "null"}}, 403, ""},
        {"GET", "/health", {{"host", "rebound.example"}}, 403, ""},
    };
    for (const Case& c : cases) {
        const http_server::HeadDecision decision = router.on_head({c.method, c.target, c.headers});
        const std::string what = c.method + " " + c.target;
        if (!c.status) {
            EXPECT_FALSE(decision.answer.has_value()) << what;
            // The limit is configured in MiB and handed over in bytes: 3 * 1024 * 1024 = 3145728.
            EXPECT_EQ(decision.body_limit, 3u * 1024 * 1024) << what;
            continue;
        }
        ASSERT_TRUE(decision.answer.has_value()) << what;
        EXPECT_EQ(decision.answer->status, *c.status) << what;
        // Answers other than refusals carry the cross-origin header, even 404 and 415, so that a
        // page can read the error; a refused page must not get it.
        if (*c.status != 403) {
            EXPECT_EQ(decision.answer->body, c.body) << what;
            EXPECT_EQ(http_server::find_header(decision.answer->headers, "access-control-allow-origin"), "*") << what;
        } else {
            EXPECT_FALSE(http_server::find_header(decision.answer->headers, "access-control-allow-origin")) << what;
        }
    }
}

}  // namespace
}  // namespace tovarlen
