// Where requests to the relayed endpoints go, decided without a back end: URL and query, the
// headers sent, the key rule of each route, the alias, and every refusal with its message.

#include "decide/protocol_decision.hpp"

#include <gtest/gtest.h>

namespace tovarlen {
namespace {

class ProtocolDecisions : public ::testing::Test {
protected:
    ProtocolDecisions() {
        config_.llm.model = "local-model";
        config_.llm.endpoint = "http://local:8081/v1/chat/completions";
        config_.server.upstream_url = "https://openai.example/v1";
        config_.server.anthropic_upstream_url = "https://anthropic.example";
        config_.upstreams = {
            {.name = "keyed", .url = "https://keyed.example/v1", .api_key = "team-key", .models = {"k1"}, .anthropic_url = "https://keyed.example/anthropic"},
            {.name = "open", .url = "https://open.example/v1", .models = {"o1"}, .anthropic_url = "https://open.example/anthropic"},
            {.name = "plain", .url = "https://plain.example/v1", .api_key = "plain-key", .models = {"p1"}},
        };
        config_.aliases = {{"claude-*-haiku-*", "local-model"}, {"gpt-*", "o1"}};
    }

    Expected<Decision, ProtocolRefusal> decide(Endpoint endpoint, const std::string& target, const std::string& body,
                                               http_server::Headers headers = {}) const {
        std::optional<ChatTranslationMade> made;
        return decide_protocol(config_, gaps_, endpoint, {"POST", target, std::move(headers)},
                               http_client::request_body(body), made);
    }

    static std::string header_names(const http_client::Headers& headers) {
        std::string names;
        for (const auto& header : headers) {
            names += header.name + "=" + header.value + ";";
        }
        return names;
    }

    Config config_;
    ProtocolGaps gaps_;
};

const http_server::Headers kClientHeaders = {
    {"host", "127.0.0.1:8080"},       {"content-type", "application/json"}, {"authorization", "Bearer client"},
    {"x-api-key", "client-key"},      {"anthropic-version", "2023-06-01"},  {"accept-encoding", "gzip, br"},
    {"connection", "keep-alive, x-hop"}, {"x-hop", "1"},                    {"content-length", "42"},
    {"x-tovarlen-bypass", "true"},    {"cookie", "c=1"},                    {"content-type", "text/plain"},
};

TEST_F(ProtocolDecisions, RouteUrlAndTheKeyRuleOfEachRoute) {
    struct Case {
        std::string what;
        Endpoint endpoint;
        std::string target;
        std::string model;
        Route route;
        std::string back_end;
        std::string url;
        std::string headers;  // as sent, in order
    };
    const std::string forwarded = "content-type=application/json;anthropic-version=2023-06-01;";
    const std::string client_keys =
        "content-type=application/json;authorization=Bearer client;x-api-key=client-key;anthropic-version=2023-06-01;";
    const Case cases[] = {
        {"Messages, local: its base URL, no credentials", Endpoint::Messages, "/v1/messages?beta=true", "local-model",
         Route::Local, "local", "http://local:8081/v1/messages?beta=true", forwarded + "accept-encoding=identity;"},
        {"Messages, keyed upstream: its key twice, the client's dropped", Endpoint::Messages, "/v1/messages?beta=true",
         "k1", Route::Remote, "keyed", "https://keyed.example/anthropic/v1/messages?beta=true",
         forwarded + "authorization=Bearer team-key;x-api-key=team-key;accept-encoding=identity;"},
        {"Messages, upstream without key: the client's pass", Endpoint::Messages, "/v1/messages", "o1", Route::Remote,
         "open", "https://open.example/anthropic/v1/messages", client_keys + "accept-encoding=identity;"},
        {"Messages, unlisted model: the default Anthropic URL", Endpoint::CountTokens, "/v1/messages/count_tokens?x=1",
         "claude-opus", Route::Remote, "default", "https://anthropic.example/v1/messages/count_tokens?x=1",
         client_keys + "accept-encoding=identity;"},
        {"Responses, keyed upstream: bearer only", Endpoint::Responses, "/v1/responses/compact", "k1", Route::Remote,
         "keyed", "https://keyed.example/v1/responses/compact",
         forwarded + "authorization=Bearer team-key;accept-encoding=identity;"},
        {"Embeddings, unlisted: the default URL", Endpoint::Embeddings, "/v1/embeddings", "e5", Route::Remote,
         "default", "https://openai.example/v1/embeddings", client_keys + "accept-encoding=identity;"},
        {"Completions, local", Endpoint::Completions, "/v1/completions?q", "local-model", Route::Local, "local",
         "http://local:8081/v1/completions?q", forwarded + "accept-encoding=identity;"},
    };
    for (const Case& c : cases) {
        const auto decided = decide(c.endpoint, c.target, R"({"model":")" + c.model + R"("})", kClientHeaders);
        ASSERT_TRUE(decided.has_value()) << c.what << ": " << decided.error().message;
        EXPECT_EQ(decided->booking.route, c.route) << c.what;
        EXPECT_EQ(decided->booking.endpoint, c.endpoint) << c.what;
        EXPECT_EQ(decided->booking.model, c.model) << c.what;
        EXPECT_EQ(decided->back_end, c.back_end) << c.what;
        EXPECT_EQ(decided->request.url, c.url) << c.what;
        EXPECT_EQ(header_names(decided->request.headers), c.headers) << c.what;
        EXPECT_EQ(decided->request.limit, http_client::TimeLimit::Silence) << c.what;
        EXPECT_EQ(decided->request.body.text(), R"({"model":")" + c.model + R"("})") << c.what;
    }
}

TEST_F(ProtocolDecisions, AnAliasChangesOnlyTheModelsBytesAndIsLoggedFirst) {
    const std::string body =
        "{ \"metadata\":{\"model\":\"claude-3-haiku-x\"},\n \"model\" : \"claude-3-5-haiku-\\u0032024\", "
        "\"stream\":true, \"n\":1.0 }";
    const auto decided = decide(Endpoint::Messages, "/v1/messages", body);
    ASSERT_TRUE(decided.has_value()) << decided.error().message;
    EXPECT_EQ(decided->request.body.text(),
              "{ \"metadata\":{\"model\":\"claude-3-haiku-x\"},\n \"model\" : \"local-model\", \"stream\":true, "
              "\"n\":1.0 }");
    EXPECT_EQ(decided->booking.route, Route::Local);
    EXPECT_TRUE(decided->booking.stream);
    ASSERT_EQ(decided->notes.size(), 2u);
    EXPECT_EQ(decided->notes[0].text, "Alias: claude-3-5-haiku-2024 -> local-model");
    EXPECT_EQ(decided->notes[1].text,
              "Relaying messages request: model=local-model, stream=true, route=local, back_end=local");

    // The first alias that matches wins; a model no alias matches goes as it came.
    EXPECT_EQ(decide(Endpoint::Responses, "/v1/responses", R"({"model":"gpt-5"})")->request.url,
              "https://open.example/v1/responses");
    EXPECT_EQ(decide(Endpoint::Responses, "/v1/responses", R"({"model":"o3"})")->notes.size(), 1u);
    // A count of tokens is no stream, whatever it says.
    EXPECT_FALSE(decide(Endpoint::CountTokens, "/v1/messages/count_tokens", R"({"model":"x","stream":true})")
                     ->booking.stream);
}

TEST_F(ProtocolDecisions, RefusalsNameWhatIsWrong) {
    struct Case {
        Endpoint endpoint;
        std::string body;
        std::string message;
    };
    const Case cases[] = {
        {Endpoint::Messages, "{\"model\":", "The request body is not valid JSON: EOF while parsing a value at line 1 column 9"},
        {Endpoint::Messages, "[1]", "The request body must be a JSON object"},
        {Endpoint::Messages, "{\"max_tokens\":1}", "The request body has no `model`: it must name the model as a string"},
        {Endpoint::Messages, R"({"model":"a","model":"b"})", "The request body names `model` more than once"},
        {Endpoint::Responses, R"({"model":null})", "The request body's `model` must be a string"},
        {Endpoint::Responses, R"({"model":"a"} x)",
         "The request body is not valid JSON: trailing characters at line 1 column 15"},
    };
    for (const Case& c : cases) {
        const auto decided = decide(c.endpoint, "/v1/messages", c.body);
        ASSERT_FALSE(decided.has_value()) << c.body;
        EXPECT_EQ(decided.error().status, 400) << c.body;
        EXPECT_EQ(decided.error().message, c.message) << c.body;
    }
    config_.llm.endpoint = "http://local:8081/generate";
    const auto unreachable = decide(Endpoint::Embeddings, "/v1/embeddings?x", R"({"model":"local-model"})");
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_EQ(unreachable.error().message,
              "The model local-model is the local model, which has no base URL for /v1/embeddings: set llm.base_url "
              "in the configuration");
    config_.llm.base_url = "http://local:9000/api";
    EXPECT_EQ(decide(Endpoint::Embeddings, "/v1/embeddings?x", R"({"model":"local-model"})")->request.url,
              "http://local:9000/api/embeddings?x");
}

// A Messages or Responses request for a back end that does not speak its protocol but speaks chat
// goes translated to its chat URL, with the credentials a chat back end takes; one that speaks
// neither is refused naming the key to set.
TEST_F(ProtocolDecisions, ARequestABackEndCannotSpeakGoesTranslated) {
    config_.upstreams.push_back({.name = "chatty", .url = "https://chatty.example/v1", .models = {"c1"}, .protocols = std::vector<std::string>{"chat", "embeddings"}});
    config_.upstreams.push_back({.name = "embedder", .url = "https://embed.example/v1", .models = {"e1"}, .protocols = std::vector<std::string>{"embeddings"}});
    gaps_.learn("open", Protocol::Messages);
    struct Case {
        std::string what;
        Endpoint endpoint;
        std::string body;
        std::string url;
        std::string headers;
    };
    const std::string body_headers = "content-type=application/json;";
    const Case cases[] = {
        {"no anthropic_url: translated, the configured key as a bearer token only", Endpoint::Messages,
         R"({"model":"p1","messages":[]})", "https://plain.example/v1/chat/completions",
         body_headers + "authorization=Bearer plain-key;accept-encoding=identity;"},
        {"a back end that answered 404 before: translated, the client's key kept", Endpoint::Messages,
         R"({"model":"o1","messages":[]})", "https://open.example/v1/chat/completions",
         body_headers + "authorization=Bearer client;accept-encoding=identity;"},
        {"protocols without responses", Endpoint::Responses, R"({"model":"c1","input":"hi"})",
         "https://chatty.example/v1/chat/completions", body_headers + "authorization=Bearer client;accept-encoding=identity;"},
    };
    for (const Case& c : cases) {
        const auto decided = decide(c.endpoint, "/v1/messages?beta=true", c.body, kClientHeaders);
        ASSERT_TRUE(decided.has_value()) << c.what << ": " << decided.error().message;
        ASSERT_TRUE(decided->translation.has_value()) << c.what;
        EXPECT_EQ(decided->translation->from, row_of(c.endpoint).protocol) << c.what;
        EXPECT_EQ(decided->request.url, c.url) << c.what;
        EXPECT_EQ(header_names(decided->request.headers), c.headers) << c.what;
        EXPECT_TRUE(decided->request.body.text().starts_with(R"({"model":")")) << decided->request.body.text();
        EXPECT_NE(decided->request.body.text().find(R"("messages":[)"), std::string::npos) << c.what;
        EXPECT_TRUE(decided->notes.back().text.ends_with(", translated to chat completions")) << c.what;
    }
    // A client's own Anthropic-style key goes as a bearer token when it sent no other.
    const auto keyed = decide(Endpoint::Messages, "/v1/messages", R"({"model":"c1","messages":[]})",
                              {{"content-type", "application/json"}, {"x-api-key", "sk-ant-client"}});
    ASSERT_TRUE(keyed.has_value());
    EXPECT_EQ(header_names(keyed->request.headers),
              "content-type=application/json;authorization=Bearer sk-ant-client;accept-encoding=identity;");
    // A reasoning effort, which the model may refuse (the request is then translated again); none for a
    // model that refused it before.
    const std::string thinking = R"({"model":"c1","thinking":{"type":"enabled","budget_tokens":9000},"messages":[]})";
    const auto effortful = decide(Endpoint::Messages, "/v1/messages", thinking);
    ASSERT_TRUE(effortful.has_value());
    EXPECT_NE(effortful->request.body.text().find(R"("reasoning_effort":"medium")"), std::string::npos);
    EXPECT_TRUE(effortful->translation->reasoning_effort);
    gaps_.learn_reasoning_effort_refused("chatty", "c1");
    const auto effortless = decide(Endpoint::Messages, "/v1/messages", thinking);
    ASSERT_TRUE(effortless.has_value());
    EXPECT_EQ(effortless->request.body.text().find("reasoning_effort"), std::string::npos);
    EXPECT_FALSE(effortless->translation->reasoning_effort);
    // The local model speaking only chat; a token count, which the proxy answers itself.
    config_.llm.protocols = std::vector<std::string>{"chat"};
    const auto local = decide(Endpoint::Responses, "/v1/responses", R"({"model":"local-model","input":"hi"})");
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->request.url, "http://local:8081/v1/chat/completions");
    const auto count = decide(Endpoint::CountTokens, "/v1/messages/count_tokens", R"({"model":"p1"})");
    ASSERT_TRUE(count.has_value());
    EXPECT_TRUE(count->translation.has_value());
    EXPECT_EQ(count->request.body.text(), R"({"model":"p1"})");

    struct Refusal {
        Endpoint endpoint;
        std::string body;
        std::string message;
    };
    const Refusal refusals[] = {
        {Endpoint::Messages, R"({"model":"e1"})",
         "The model e1 is served by upstream embedder, which speaks neither messages nor chat completions: set "
         "upstreams[embedder].anthropic_url in the configuration"},
        {Endpoint::Responses, R"({"model":"e1"})",
         "The model e1 is served by upstream embedder, which speaks neither responses nor chat completions: set "
         "upstreams[embedder].protocols in the configuration"},
        {Endpoint::Embeddings, R"({"model":"c1"})", ""},  // speaks it
        {Endpoint::Completions, R"({"model":"c1"})",
         "The model c1 is served by upstream chatty, which speaks neither completions nor chat completions: set "
         "upstreams[chatty].protocols in the configuration"},
        {Endpoint::Responses, R"({"model":"c1","store":true,"input":"hi"})",
         "Only stateless requests can be translated for this model's back end, which speaks only chat completions: "
         "send \"store\": false and no previous_response_id"},
    };
    for (const Refusal& r : refusals) {
        const auto decided = decide(r.endpoint, "/v1/x", r.body);
        if (r.message.empty()) {
            EXPECT_TRUE(decided.has_value()) << r.body;
            continue;
        }
        ASSERT_FALSE(decided.has_value()) << r.body;
        EXPECT_EQ(decided.error().message, r.message);
    }
}

// A later candidate on a chat back end takes the translation made for an earlier one, its model
// spliced in, unless it was made under another reasoning-effort rule.
TEST_F(ProtocolDecisions, ATranslationIsMadeOnceForEveryCandidateThatNeedsIt) {
    config_.upstreams.push_back({.name = "chatty", .url = "https://chatty.example/v1", .models = {"c1"}, .protocols = std::vector<std::string>{"chat"}});
    const http_server::RequestHead head{"POST", "/v1/messages", {}};
    const http_client::RequestBody body = http_client::request_body(
        R"({"model":"p1","thinking":{"type":"enabled","budget_tokens":9000},"messages":[{"role":"user","content":"hi"}]})");
    const auto made_fresh_for = [&](std::string_view model) {
        std::optional<ChatTranslationMade> fresh;
        return decide_protocol_candidate(config_, gaps_, Endpoint::Messages, head, body, model, fresh)->request.body.text();
    };
    std::optional<ChatTranslationMade> made;
    const auto first = decide_protocol(config_, gaps_, Endpoint::Messages, head, body, made);
    ASSERT_TRUE(first.has_value() && made.has_value());
    const auto later = decide_protocol_candidate(config_, gaps_, Endpoint::Messages, head, body, "c1", made);
    ASSERT_TRUE(later.has_value());
    EXPECT_FALSE(later->request.body.contiguous()) << "spliced, not made again";
    EXPECT_EQ(later->request.body.text(), made_fresh_for("c1"));
    EXPECT_EQ(later->request.url, "https://chatty.example/v1/chat/completions");
    EXPECT_TRUE(later->translation->reasoning_effort);

    gaps_.learn_reasoning_effort_refused("chatty", "c1");
    const auto effortless = decide_protocol_candidate(config_, gaps_, Endpoint::Messages, head, body, "c1", made);
    ASSERT_TRUE(effortless.has_value());
    EXPECT_EQ(effortless->request.body.text(), made_fresh_for("c1"));
    EXPECT_EQ(effortless->request.body.text().find("reasoning_effort"), std::string::npos);
    EXPECT_FALSE(effortless->translation->reasoning_effort);
}

}  // namespace
}  // namespace tovarlen
