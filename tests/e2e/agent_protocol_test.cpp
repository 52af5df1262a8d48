// What real agents send and need back: tool-call loops, developer messages and the protocol's own
// fields reach the back ends exactly; rate-limit headers and the route reach the client.

#include <gtest/gtest.h>

#include "e2e/http_call.hpp"
#include "e2e/mock_backend.hpp"
#include "e2e/proxy_process.hpp"

namespace tovarlen::e2e {
namespace {

// Each test runs once per Protocol value, with its own proxy process and its own pair of back
// ends, so the request lists start empty.
class AgentProtocol : public ::testing::TestWithParam<Protocol> {
protected:
    void SetUp() override {
        // The port is picked before the process exists because the config text and the
        // ProxyProcess constructor must name the same one.
        const std::uint16_t port = free_port();
        // The "team" upstream for m1 has the same address as the default one, so a model sent
        // upstream arrives at remote_ whether it is listed or not.
        proxy_ = std::make_unique<ProxyProcess>(
            port, config_yaml(port, remote_.base_url(), local_.chat_url(),
                              "upstreams:\n  - name: team\n    url: \"" + remote_.base_url() +
                                  "\"\n    api_key: \"secret-key\"\n    models: [m1]\n"));
    }

    // GetParam() sets only the protocol between client and proxy. Each extra header is one whole
    // "name: value" line.
    HttpReply chat(const std::string& body, std::vector<std::string> headers = {}) {
        return post_json(proxy_->url("/v1/chat/completions"), body, std::move(headers), GetParam());
    }

    // Members are destroyed in reverse order: proxy_ goes first, and both back ends outlive the
    // process that calls them.
    MockBackend remote_;
    MockBackend local_;
    std::unique_ptr<ProxyProcess> proxy_;
};

// The second request of a tool loop: the assistant's tool calls (content null, or no content at
// all) and the tool's answer, with tools declared the way newer SDKs declare them.
std::string tool_loop_request(const std::string& model) {
    // Several details differ on purpose from what should go out: "refusal" and "seed" are null,
    // "unknown_field" is in no protocol, and tool_call_id stands before content. The arguments are
    // a JSON string with escaped quotes and must stay one.
    return R"({"model":")" + model + R"(","messages":[)"
           R"({"role":"developer","content":"Use the tools."},)"
           R"({"role":"user","content":"Weather in Paris and Rome?"},)"
           R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)"
           R"("function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}]},)"
           R"({"role":"tool","tool_call_id":"call_1","content":"18C"},)"
           R"({"role":"assistant","refusal":null,"tool_calls":[{"id":"call_2","type":"function",)"
           R"("function":{"name":"get_weather","arguments":"{\"city\":\"Rome\"}"}}]},)"
           R"({"role":"tool","tool_call_id":"call_2","content":"21C"}],)"
           R"("tools":[{"type":"function","function":{"name":"get_weather","parameters":{"type":"object"},"strict":true}}],)"
           R"("parallel_tool_calls":false,"max_completion_tokens":256,"response_format":{"type":"text"},"stop":"END",)"
           R"("seed":null,"unknown_field":1})";
}

// The expected body is compared as text, so field order counts. A null content stays null and an
// absent one stays absent, while the null refusal, the null seed and the unknown field are gone.
// The options follow in a fixed order, whatever order the client used.
std::string tool_loop_outbound(const std::string& model, const std::string& developer_role) {
    return R"({"model":")" + model + R"(","messages":[)"
           R"({"role":")" + developer_role + R"(","content":"Use the tools."},)"
           R"({"role":"user","content":"Weather in Paris and Rome?"},)"
           R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)"
           R"("function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}]},)"
           R"({"role":"tool","content":"18C","tool_call_id":"call_1"},)"
           R"({"role":"assistant","tool_calls":[{"id":"call_2","type":"function",)"
           R"("function":{"name":"get_weather","arguments":"{\"city\":\"Rome\"}"}}]},)"
           R"({"role":"tool","content":"21C","tool_call_id":"call_2"}],)"
           R"("tools":[{"type":"function","function":{"name":"get_weather","parameters":{"type":"object"},"strict":true}}],)"
           R"("stop":"END","response_format":{"type":"text"},"max_completion_tokens":256,"parallel_tool_calls":false})";
}

TEST_P(AgentProtocol, ToolLoopReachesEitherBackEndExactly) {
    const std::string answer = R"({"choices":[{"message":{"role":"assistant","content":"Paris 18C, Rome 21C"}}]})";
    // Both back ends give the same answer, so only their request lists can tell which of them was
    // called.
    remote_.set_script(answer_json(200, answer));
    local_.set_script(answer_json(200, answer));

    const HttpReply remote_reply = chat(tool_loop_request("m1"));
    EXPECT_EQ(remote_reply.status, 200);
    EXPECT_EQ(remote_reply.body, answer);
    // This must be an ASSERT: the next line indexes the first request and would read past an empty
    // list.
    ASSERT_EQ(remote_.requests().size(), 1u);
    EXPECT_EQ(remote_.requests()[0].body, tool_loop_outbound("m1", "developer"));

    // Local chat templates know four roles: the developer message goes there as a system one.
    const HttpReply local_reply = chat(tool_loop_request("local-model"));
    EXPECT_EQ(local_reply.status, 200);
    ASSERT_EQ(local_.requests().size(), 1u);
    // Apart from the model name, the role of the first message is the only difference from the
    // remote body, so the same builder serves both checks.
    EXPECT_EQ(local_.requests()[0].body, tool_loop_outbound("local-model", "system"));
}

// The client asks for m1, an upstream model, but the last user message "list the files" takes the
// request to the local back end, where the model name is replaced by "local-model".
TEST_P(AgentProtocol, DeveloperMessagesAreSystemMessagesOnTheFastLocalRoute) {
    local_.set_script(answer_json(200, "{}"));
    // The developer message stands second here, so the expected body shows a move to the front as
    // well as a change of role.
    const HttpReply reply = chat(R"({"model":"m1","messages":[{"role":"user","content":"old question"},)"
                                 R"({"role":"developer","content":"Be brief."},)"
                                 R"({"role":"user","content":"list the files"}]})");
    EXPECT_EQ(reply.status, 200);
    ASSERT_EQ(local_.requests().size(), 1u);
    // The developer message is kept first, like a system message, and sent as one.
    EXPECT_EQ(local_.requests()[0].body,
              R"({"model":"local-model","messages":[{"role":"system","content":"Be brief."},)"
              R"({"role":"user","content":"old question"},{"role":"user","content":"list the files"}]})");
    EXPECT_EQ(reply.header("x-tovarlen-route"), "local");
}

TEST_P(AgentProtocol, RateLimitHeadersReachTheClientOnEveryKindOfAnswer) {
    // Retry-After comes twice in different case with different values, and the first, "2", must
    // win. The value of x-ratelimit-bad holds a control character, so that header must be dropped
    // although its prefix matches. x-other is outside the relayed set.
    const http_client::Headers limits = {{"Retry-After", "2"},
                                         {"x-ratelimit-remaining-requests", "0"},
                                         {"X-RateLimit-Reset-Requests", "1s"},
                                         {"retry-after", "9"},
                                         {"x-ratelimit-bad", "a\x01b"},
                                         {"x-other", "o"}};
    remote_.set_script(answer_json(429, R"({"error":{"message":"slow down"}})", limits));
    // A streaming request that is refused must get the same status, headers and plain JSON body as
    // a non-streaming one, not an event stream.
    for (const char* stream : {"false", "true"}) {
        const HttpReply reply =
            chat(R"({"model":"m1","stream":)" + std::string(stream) + R"(,"messages":[{"role":"user","content":"hi"}]})");
        EXPECT_EQ(reply.status, 429) << stream;
        EXPECT_EQ(reply.body, R"({"error":{"message":"slow down"}})") << stream;
        EXPECT_EQ(reply.header("retry-after"), "2") << stream;
        EXPECT_EQ(reply.header("x-ratelimit-remaining-requests"), "0") << stream;
        EXPECT_EQ(reply.header("x-ratelimit-reset-requests"), "1s") << stream;
        EXPECT_FALSE(reply.has_header("x-ratelimit-bad")) << stream;
        EXPECT_FALSE(reply.has_header("x-other")) << stream;
        EXPECT_EQ(reply.header("x-tovarlen-route"), "remote") << stream;
    }
}

TEST_P(AgentProtocol, EveryRelayedAnswerNamesItsRoute) {
    remote_.set_script(answer_json(200, "{}"));
    // The local back end refuses a body that contains "too long" and answers all others with 200.
    // That lets one script serve both the local cases and the fallback case.
    local_.set_script([](ServerConnection& connection, const ReceivedRequest& request) {
        if (request.body.find("too long") != std::string::npos) {
            return connection.write(http_client::testing::http_answer(400, {}, "context length exceeded"));
        }
        // answer_json builds a script, which is called at once with this connection and request.
        return answer_json(200, "{}")(connection, request);
    });
    struct Case {
        std::string body;
        std::vector<std::string> headers;
        std::string route;
    };
    // In the last case "list the files" picks the local route, "too long" makes that back end
    // answer 400, and the proxy then asks remote_. The client sees only the 200 and the route
    // "fallback". The bypass case has the same body as the first one, so the header alone changes
    // its route.
    const Case cases[] = {
        {R"({"model":"m1","messages":[]})", {}, "remote"},
        {R"({"model":"local-model","messages":[]})", {}, "local"},
        {R"({"model":"m1","messages":[]})", {"x-tovarlen-bypass: true"}, "bypass"},
        {R"({"model":"m1","stream":true,"messages":[]})", {}, "remote"},
        {R"({"model":"local-model","stream":true,"messages":[]})", {}, "local"},
        {R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"list the files, too long"}]})", {},
         "fallback"},
    };
    for (const Case& c : cases) {
        const HttpReply reply = chat(c.body, c.headers);
        EXPECT_EQ(reply.status, 200) << c.body;
        EXPECT_EQ(reply.header("x-tovarlen-route"), c.route) << c.body;
    }
    // An answer made by the proxy itself names no route.
    const HttpReply refused = chat(R"({"model":"m1"})");
    // This body has no messages field at all. The empty arrays above are accepted, so it is the
    // missing field that gives 422.
    EXPECT_EQ(refused.status, 422);
    EXPECT_FALSE(refused.has_header("x-tovarlen-route"));
}

// The lambda names the two runs, for example
// Protocols/AgentProtocol.EveryRelayedAnswerNamesItsRoute/Http2. GoogleTest needs these suffixes
// to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Protocols, AgentProtocol, ::testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& info) { return info.param == Protocol::Http1 ? "Http1" : "Http2"; });

}  // namespace
}  // namespace tovarlen::e2e
