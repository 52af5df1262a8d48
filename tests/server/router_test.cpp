/*
 * Checks what the router settles before a request's body is read. One router is built over a fixed
 * configuration, and a table of request heads goes through on_head(), which either answers at once
 * or returns a limit for reading the body. Rows with a status expect an answer, and rows without
 * one expect the chat body limit. The back end is a stub, since heads alone are tested.
 */
#include "server/router.hpp"

#include <gtest/gtest.h>

namespace tovarlen {
namespace {

// Fills the router's need for a back end without a network: post() fails with a connect error
// whatever it is asked.
class NoBackEnd final : public BackEnd {
public:
    boost::asio::awaitable<Expected<std::unique_ptr<BackEndAnswer>, http_client::HttpError>> post(BackEndRequest) override {
        co_return Unexpected{http_client::HttpError(http_client::HttpError::Kind::Connect, "", {})};
    }
};

// What the router decides from a request head alone: an answer at once (its status), or a body
// to read up to a limit.
TEST(RouterHead, DecidesFromTheHeadAlone) {
    Config config;
    // The quote in the model name shows that it is escaped in the /v1/models JSON, where it must
    // appear as m\"q. It is set before the state is built from this configuration.
    config.llm.model = "m\"q";
    auto state = std::make_shared<const AppState>(AppState{config, Pipeline::create(config), std::make_shared<Counters>(1)});
    Router router(state, std::make_unique<NoBackEnd>(), state->counters->shard(0), AccessPolicy{{}, {}, true});

    struct Case {
        std::string method;
        std::string target;
        http_server::Headers headers;
        std::optional<int> status;  // no value: the body is read, up to 2 MiB
        std::string body;
    };
    const std::string health = R"({"service":"tovarlen","status":"healthy","version":")" TOVARLEN_VERSION R"("})";
    // The health and model paths answer whatever the method and ignore a query, but "/health/" and
    // "/HEALTH" are other paths. A chat request without a JSON content type gets 415, even as a
    // GET, while "+json" types pass. A foreign origin is refused even when the content type is
    // right, and a foreign host is refused on /health too.
    const Case cases[] = {
        {"GET", "/health", {}, 200, health},
        {"POST", "/health?x=1", {}, 200, health},
        {"PUT", "/v1/models", {}, 200,
         R"({"data":[{"created":1700000000,"id":"m\"q","object":"model","owned_by":"tovarlen"}],"object":"list"})"},
        {"GET", "/health/", {}, 404, ""},
        {"GET", "/HEALTH", {}, 404, ""},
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
            EXPECT_EQ(decision.body_limit, kChatBodyLimit) << what;
            continue;
        }
        ASSERT_TRUE(decision.answer.has_value()) << what;
        EXPECT_EQ(decision.answer->status, *c.status) << what;
        // A refusal's body is not compared, but it must lack the CORS header, so that a browser
        // does not let the refused page read the answer.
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
