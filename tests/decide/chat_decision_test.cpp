// Where chat requests go, decided without a back end: route, URL, key, body, the model counted and
// the lines the decision writes.

#include "decide/chat_decision.hpp"

#include <gtest/gtest.h>

#include "types/chat_codec.hpp"

namespace tovarlen {
namespace {

class ChatDecisions : public ::testing::Test {
protected:
    ChatDecisions() {
        config_.llm.model = "local-model";
        config_.llm.endpoint = "http://local/v1/chat/completions";
        config_.server.upstream_url = "https://default/v1";
        config_.upstreams.push_back({.name = "team", .url = "https://team/v1", .api_key = "team-key", .models = {"m1"}});
    }

    ChatDecision decide(const std::string& body, const http_server::Headers& headers = {}) const {
        auto request = decode_chat_request(body);
        EXPECT_TRUE(request.has_value()) << body;
        return decide_chat(config_, std::move(*request), chat_caller(headers));
    }

    static std::string authorization(const OutboundRequest& request) {
        for (const auto& header : request.headers) {
            if (header.name == "authorization") {
                return header.value;
            }
        }
        return "(none)";
    }

    Config config_;
};

TEST_F(ChatDecisions, RouteUrlKeyAndCountedModel) {
    struct Case {
        std::string what;
        std::string body;
        http_server::Headers headers;
        Route route;
        std::string url;
        std::string authorization;
        std::string model;  // counted under
        bool stream;
        http_client::TimeLimit limit;
    };
    const std::string shell = R"("messages":[{"role":"user","content":"list the files"}])";
    const Case cases[] = {
        {"listed model: its upstream's key", R"({"model":"m1","messages":[]})", {{"authorization", "Bearer c"}},
         Route::Remote, "https://team/v1/chat/completions", "Bearer team-key", "m1", false,
         http_client::TimeLimit::WholeRequest},
        {"unlisted model: the client's key", R"({"model":"x","messages":[]})", {{"authorization", "Token t"}},
         Route::Remote, "https://default/v1/chat/completions", "Token t", "x", false,
         http_client::TimeLimit::WholeRequest},
        {"unlisted model, no key at all", R"({"model":"x","messages":[]})", {}, Route::Remote,
         "https://default/v1/chat/completions", "(none)", "x", false, http_client::TimeLimit::WholeRequest},
        {"local model: never a key", R"({"model":"local-model","messages":[]})", {{"authorization", "Bearer c"}},
         Route::Local, "http://local/v1/chat/completions", "(none)", "local-model", false,
         http_client::TimeLimit::WholeRequest},
        {"shell question: local, counted as the local model", R"({"model":"m1",)" + shell + "}", {},
         Route::Local, "http://local/v1/chat/completions", "(none)", "local-model", false,
         http_client::TimeLimit::WholeRequest},
        {"bypass: the upstream, even for the local model", R"({"model":"local-model",)" + shell + "}",
         {{"x-tovarlen-bypass", "true"}}, Route::Bypass, "https://default/v1/chat/completions", "(none)",
         "local-model", false, http_client::TimeLimit::WholeRequest},
        {"stream: bypass has no effect", R"({"model":"m1","stream":true,"messages":[]})",
         {{"x-tovarlen-bypass", "true"}}, Route::Remote, "https://team/v1/chat/completions", "Bearer team-key", "m1",
         true, http_client::TimeLimit::Silence},
        {"stream, shell question: local under the local model's name", R"({"model":"m1","stream":true,)" + shell + "}",
         {}, Route::Local, "http://local/v1/chat/completions", "(none)", "local-model", true,
         http_client::TimeLimit::Silence},
    };
    for (const Case& c : cases) {
        const ChatDecision chat = decide(c.body, c.headers);
        const Decision& d = chat.decision;
        EXPECT_EQ(d.booking.route, c.route) << c.what;
        EXPECT_EQ(d.booking.endpoint, Endpoint::Chat) << c.what;
        EXPECT_EQ(d.request.url, c.url) << c.what;
        EXPECT_EQ(authorization(d.request), c.authorization) << c.what;
        EXPECT_EQ(d.booking.model, c.model) << c.what;
        EXPECT_EQ(d.booking.stream, c.stream) << c.what;
        EXPECT_EQ(d.request.limit, c.limit) << c.what;
        EXPECT_EQ(chat.fallback.has_value(), c.stream && c.route == Route::Local) << c.what;
    }
}

TEST_F(ChatDecisions, NotesAreDecidedWithTheRoute) {
    const ChatDecision shell = decide(R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"list the files"}]})");
    ASSERT_EQ(shell.decision.notes.size(), 2u);
    EXPECT_EQ(shell.decision.notes[0].text, "Chat completion request: model=m1, messages=1, stream=true, bypass=false");
    EXPECT_TRUE(shell.decision.notes[1].text.starts_with("Fast routing: intent=SHELL conf="));
    EXPECT_TRUE(shell.decision.notes[1].text.ends_with(" \u2192 local LLM, messages 1/1"));
    // The local model's lines name the client's model; the answer is counted under the local one.
    EXPECT_EQ(shell.decision.client_model, "m1");
    EXPECT_EQ(shell.decision.booking.model, "local-model");
    EXPECT_EQ(shell.decision.request.body.text(),
              R"({"model":"local-model","messages":[{"role":"user","content":"list the files"}],"stream":true,)"
              R"("stream_options":{"include_usage":true}})");

    const ChatDecision remote = decide(R"({"model":"m1","messages":[{"role":"user","content":"why?"}]})");
    EXPECT_EQ(remote.decision.body_estimate, 4u);
}

// A later candidate of a request is routed as a request naming its model would be, without the
// request's own lines; the asked model stays the client's.
TEST_F(ChatDecisions, ACandidateIsRoutedAsARequestNamingIt) {
    struct Case {
        std::string model;
        Route route;
        std::string url;
        std::string authorization;
    };
    const Case cases[] = {
        {"local-model", Route::Local, "http://local/v1/chat/completions", "(none)"},
        {"m1", Route::Remote, "https://team/v1/chat/completions", "Bearer team-key"},
        {"other", Route::Remote, "https://default/v1/chat/completions", "Bearer client"},
    };
    for (const Case& c : cases) {
        auto request = decode_chat_request(R"({"model":"asked","messages":[{"role":"user","content":"why?"}]})");
        ASSERT_TRUE(request.has_value());
        const ChatDecision chat =
            decide_chat_candidate(config_, std::move(*request), chat_caller({{"authorization", "Bearer client"}}), c.model);
        EXPECT_EQ(chat.decision.booking.route, c.route) << c.model;
        EXPECT_EQ(chat.decision.booking.model, c.model);
        EXPECT_EQ(chat.decision.asked_model, "asked");
        EXPECT_EQ(chat.decision.request.url, c.url);
        EXPECT_EQ(authorization(chat.decision.request), c.authorization) << c.model;
        EXPECT_NE(chat.decision.request.body.text().find(R"("model":")" + c.model + "\""), std::string::npos);
        EXPECT_TRUE(chat.decision.notes.empty());
    }
}

TEST_F(ChatDecisions, TheFallbackSendsTheClientsOwnRequestToItsUpstream) {
    const std::string long_turn(20000, 'o');
    ChatDecision chat = decide(R"({"model":"m1","stream":true,"messages":[{"role":"user","content":")" + long_turn +
                               R"("},{"role":"user","content":"list the files"}]})");
    ASSERT_TRUE(chat.fallback.has_value());
    const Decision fallback = decide_fallback(config_, std::move(*chat.fallback), chat_caller({}));
    EXPECT_EQ(fallback.booking.route, Route::Fallback);
    EXPECT_EQ(fallback.booking.model, "m1");
    EXPECT_EQ(fallback.request.url, "https://team/v1/chat/completions");
    EXPECT_EQ(authorization(fallback.request), "Bearer team-key");
    EXPECT_EQ(fallback.request.body.text(), R"({"model":"m1","messages":[{"role":"user","content":")" + long_turn +
                                         R"("},{"role":"user","content":"list the files"}],"stream":true,)"
                                         R"("stream_options":{"include_usage":true}})");
    ASSERT_EQ(fallback.notes.size(), 2u);
    EXPECT_EQ(fallback.notes[0].text, "Context overflow \u2014 falling back to remote for model=m1");
    EXPECT_EQ(fallback.notes[1].text,
              "Fallback request: url=https://team/v1/chat/completions model=m1 auth_source=upstream-config");
}

}  // namespace
}  // namespace tovarlen
