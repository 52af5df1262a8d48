// Non-streaming chat requests end to end: where each goes, what the back end receives, what the
// client gets back, and what is counted and logged.

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "e2e/http_call.hpp"
#include "e2e/mock_backend.hpp"
#include "e2e/proxy_process.hpp"
#include "e2e/stats_reader.hpp"

namespace tovarlen::e2e {
namespace {

// Three back ends stand for the three places a request can go: the upstream with its own key, the
// default upstream, and the local model. Tests tell the route by which of them received a request.
class ChatFlow : public ::testing::Test {
protected:
    void SetUp() override {
        const std::uint16_t port = free_port();
        // The extra text starts with an indented line, so it continues the last section that
        // config_yaml writes. Only then does it open the top-level list of upstreams.
        proxy_ = std::make_unique<ProxyProcess>(
            port, config_yaml(port, open_remote_.base_url(), local_.chat_url(),
                              "  max_context: 400\nupstreams:\n  - name: team\n    url: \"" + keyed_remote_.base_url() +
                                  "\"\n    api_key: \"secret-key\"\n    models: [m1]\n"));
    }

    HttpReply chat(const std::string& body, std::vector<std::string> headers = {}) {
        return post_json(proxy_->url("/v1/chat/completions"), body, std::move(headers));
    }

    // The path names nested keys of the statistics, for example {"remote", "requests"} for the
    // request count under "remote".
    std::uint64_t stat(std::initializer_list<const char*> path) { return stats_counter(*proxy_, path); }

    // The back ends are declared before proxy_, so they are destroyed after the process that uses
    // them.
    MockBackend keyed_remote_;
    MockBackend open_remote_;
    MockBackend local_;
    std::unique_ptr<ProxyProcess> proxy_;
};

TEST_F(ChatFlow, RemoteAnswerIsRelayedWithItsRequestIdAndCounted) {
    // The odd spacing shows that the answer is passed on as received and not written anew. The
    // output token count is a string on purpose, see the counter below.
    const std::string answer = R"({"id":"x", "usage": {"prompt_tokens": 12, "completion_tokens": "7"}})";
    // Two request ids in different case: the first one reaches the client, under the proxy's own
    // header name. x-other must not get through.
    keyed_remote_.set_script(answer_json(200, answer, {{"X-Request-Id", "first"}, {"x-request-id", "second"}, {"x-other", "o"}}));
    // "sd" and the message's "x" are fields the proxy does not know, and neither may appear in the
    // outbound body.
    const HttpReply reply = chat(R"({"model":"m1","sd":5,"messages":[{"role":"user","content":"hello","x":1}]})",
                                 {"Authorization: Bearer client-token"});

    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, answer);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.header("x-tovarlen-request-id"), "first");
    EXPECT_FALSE(reply.has_header("x-other"));
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");

    const auto requests = keyed_remote_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/chat/completions");
    // The upstream's configured key replaces the token the client sent.
    EXPECT_EQ(requests[0].header("authorization"), "Bearer secret-key");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"model":"m1","messages":[{"role":"user","content":"hello"}]})");

    EXPECT_EQ(stat({"requests_processed"}), 1u);
    EXPECT_EQ(stat({"remote", "requests"}), 1u);
    EXPECT_EQ(stat({"remote", "input_tokens"}), 12u);
    // A token count that is not a number counts as 0 and does not spoil the input count beside it.
    EXPECT_EQ(stat({"remote", "output_tokens"}), 0u);
    EXPECT_EQ(stat({"per_model", "m1", "requests"}), 1u);
    EXPECT_TRUE(proxy_->wait_for_output("Chat completion request: model=m1, messages=1, stream=false, bypass=false"));
    // The elapsed time changes from run to run, so the line is matched by a pattern with one
    // decimal.
    EXPECT_TRUE(std::regex_search(proxy_->out(), std::regex(R"(Non-stream complete \(model=m1 elapsed=\d+\.\ds status=200 OK\))")));
    // The keys never reach the log.
    EXPECT_EQ(proxy_->out().find("secret-key"), std::string::npos);
}

TEST_F(ChatFlow, UnlistedModelsGoToTheDefaultUpstreamWithTheClientsAuthorization) {
    open_remote_.set_script(answer_json(429, R"({"error":"slow down"})"));
    // "other" is in no upstream's model list. The Token scheme shows that the client's header is
    // passed on as it is, not only Bearer values.
    const HttpReply reply = chat(R"({"model":"other","messages":[]})", {"Authorization: Token abc"});
    EXPECT_EQ(reply.status, 429);
    EXPECT_EQ(reply.body, R"({"error":"slow down"})");
    ASSERT_EQ(open_remote_.requests().size(), 1u);
    EXPECT_EQ(open_remote_.requests()[0].header("authorization"), "Token abc");
    // An error status does not keep a request from being counted, as its body is valid JSON. The
    // next test shows the opposite case.
    EXPECT_EQ(stat({"remote", "requests"}), 1u);
    EXPECT_TRUE(proxy_->wait_for_output("status=429 Too Many Requests"));
}

TEST_F(ChatFlow, AnswerThatIsNotJsonIsRelayedButNotCounted) {
    open_remote_.set_script(answer_json(200, "plain words"));
    const HttpReply reply = chat(R"({"model":"other","messages":[]})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "plain words");
    EXPECT_EQ(reply.header("content-type"), "application/json");
    // The count under "remote" needs an answer that can be parsed, while requests_processed goes
    // up for the request itself.
    EXPECT_EQ(stat({"remote", "requests"}), 0u);
    EXPECT_EQ(stat({"requests_processed"}), 1u);
}

TEST_F(ChatFlow, BypassGoesToTheUpstreamUntouchedEvenForTheLocalModel) {
    open_remote_.set_script(answer_json(200, R"({"usage":{"prompt_tokens":10,"completion_tokens":2}})", {{"x-request-id", "r"}}));
    // Both the model name and the text "list the files" would lead to the local back end, and the
    // header overrides both. Its value is accepted in capitals.
    const HttpReply reply = chat(R"({"model":"local-model","messages":[{"role":"user","content":"list the files"}]})",
                                 {"X-Tovarlen-Bypass: TRUE"});
    EXPECT_EQ(reply.status, 200);
    // The upstream did send an id, but a bypassed answer is relayed without it, unlike the
    // ordinary remote answer above.
    EXPECT_FALSE(reply.has_header("x-tovarlen-request-id"));
    EXPECT_EQ(open_remote_.requests().size(), 1u);
    EXPECT_TRUE(local_.requests().empty());
    // Bypassed requests have a counter of their own and are left out of "requests", but their
    // tokens, 10 + 2 = 12, go into the shared remote totals.
    EXPECT_EQ(stat({"remote", "bypass_requests"}), 1u);
    EXPECT_EQ(stat({"remote", "requests"}), 0u);
    EXPECT_EQ(stat({"remote", "total_tokens"}), 12u);
    EXPECT_EQ(stat({"per_model", "local-model", "requests"}), 1u);
}

TEST_F(ChatFlow, LocalModelGetsTheRequestWithoutAuthorization) {
    local_.set_script(answer_json(200, R"({"usage":{"prompt_tokens":30,"completion_tokens":5}})"));
    const HttpReply reply = chat(R"({"model":"local-model","messages":[{"role":"user","content":"hi"}]})",
                                 {"Authorization: Bearer client-token"});
    EXPECT_EQ(reply.status, 200);
    const auto requests = local_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/chat/completions");
    // The client's token is meant for the upstream and must not be handed to the local model.
    EXPECT_FALSE(requests[0].header("authorization").has_value());
    EXPECT_EQ(stat({"llm", "requests"}), 1u);
    EXPECT_EQ(stat({"llm", "total_tokens"}), 35u);
    // A non-streaming request leaves the model's stream counter at zero.
    EXPECT_EQ(stat({"per_model", "local-model", "stream_requests"}), 0u);
    EXPECT_TRUE(proxy_->wait_for_output("Local LLM complete (model=local-model"));
}

TEST_F(ChatFlow, FastLocalIntentsAreCutToTheLocalBudget) {
    local_.set_script(answer_json(200, "{}"));
    // max_context 400: limit 300, budget 600 characters; each message costs its length plus 200.
    const std::string old_turn(300, 'o');
    // The system message costs 3 + 200 = 203 and the last question 14 + 200 = 214, together 417 of
    // 600. Adding "ok" for 202 would make 619, and the old turn alone costs 500, so both of these
    // are dropped.
    const HttpReply reply =
        chat(R"({"model":"gpt-x","temperature":0.5,"messages":[{"role":"system","content":"sys"},{"role":"user","content":")" +
             old_turn + R"("},{"role":"assistant","content":"ok"},{"role":"user","content":"list the files"}]})");
    EXPECT_EQ(reply.status, 200);
    const auto requests = local_.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The asked model is replaced by the local one, while the temperature is kept.
    EXPECT_EQ(requests[0].body,
              R"({"model":"local-model","messages":[{"role":"system","content":"sys"},{"role":"user","content":"list the files"}],"temperature":0.5})");
    EXPECT_TRUE(proxy_->wait_for_output("Fast routing (non-stream): intent=SHELL conf=0.80 \u2192 local LLM, messages 2/4"));
}

TEST_F(ChatFlow, FastLocalFallsBackToRemoteWhenNothingFits) {
    open_remote_.set_script(answer_json(200, "{}"));
    // The single message costs 504 + 200 = 704, above the budget of 600, so not even the newest
    // message can be sent to the local model.
    const std::string body = R"({"model":"gpt-x","messages":[{"role":"user","content":"run )" + std::string(500, 'x') + R"("}]})";
    EXPECT_EQ(chat(body).status, 200);
    EXPECT_TRUE(local_.requests().empty());
    ASSERT_EQ(open_remote_.requests().size(), 1u);
    // The fallback sends the client's own model name and the uncut message, with no trace of the
    // local attempt.
    EXPECT_EQ(open_remote_.requests()[0].body, body);
    EXPECT_TRUE(proxy_->wait_for_output(
        "Fast routing (non-stream): intent=SHELL conf=0.80 \u2014 all 1 messages exceed local budget, falling back"));
}

TEST_F(ChatFlow, UnreachableBackEndsAreUpstreamErrors) {
    // Nothing listens on this port, so connecting is refused at once and no timeout is involved.
    const std::uint16_t dead = http_client::testing::closed_port();
    const std::uint16_t port = free_port();
    const std::string dead_base = "http://127.0.0.1:" + std::to_string(dead) + "/v1";
    // The new process starts before the assignment ends the old one, which is why it needs a port
    // of its own. chat() and stat() follow proxy_ and reach the new one from here on.
    proxy_ = std::make_unique<ProxyProcess>(port, config_yaml(port, dead_base, dead_base + "/chat/completions"));

    const HttpReply remote = chat(R"({"model":"gpt-x","messages":[]})");
    EXPECT_EQ(remote.status, 502);
    EXPECT_EQ(remote.header("content-type"), "application/json");
    // The second raw string needs the delimiter x because its text contains a closing parenthesis
    // followed by a quote, which would end a plain one.
    EXPECT_EQ(remote.body, R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )"
                           "error sending request for url (" +
                               dead_base + R"x(/chat/completions)"}})x");
    EXPECT_TRUE(proxy_->wait_for_output("Non-stream connect failed (model=gpt-x elapsed="));
    // The two flags separate a refused connection from a timeout. Error 111 is the Linux number
    // for a refused connection.
    EXPECT_TRUE(std::regex_search(proxy_->out(), std::regex(R"(body_bytes=~0 connect=true timeout=false\): error sending request.*Connection refused \(os error 111\))")));

    const HttpReply local = chat(R"({"model":"local-model","messages":[]})");
    EXPECT_EQ(local.status, 502);
    EXPECT_NE(local.body.find("Upstream error: Failed to call local LLM: "), std::string::npos);
    EXPECT_TRUE(proxy_->wait_for_output("Local LLM failed (model=local-model elapsed="));
    // Both failures count as processed, but without an answer nothing is added to the remote
    // count.
    EXPECT_EQ(stat({"requests_processed"}), 2u);
    EXPECT_EQ(stat({"remote", "requests"}), 0u);
}

TEST_F(ChatFlow, BackEndThatResetsWhileSendingTheBody) {
    open_remote_.set_script([](ServerConnection& connection, const ReceivedRequest&) {
        // The head promises 1000 bytes and only 11 follow before the reset. The proxy reads the
        // whole body before it answers, so the client gets a 502 and not a 200 with half a body.
        connection.write("HTTP/1.1 200 OK\r\ncontent-length: 1000\r\n\r\n{\"partial\":");
        connection.reset();
        return false;
    });
    const HttpReply broken = chat(R"({"model":"other","messages":[]})");
    EXPECT_EQ(broken.status, 502);
    EXPECT_NE(broken.body.find("Upstream error: Failed to read upstream response: error reading a body from connection"),
              std::string::npos);
    EXPECT_EQ(stat({"remote", "requests"}), 0u);
}

TEST_F(ChatFlow, BackEndThatNeverAnswersTimesOut) {
    const std::uint16_t port = free_port();
    std::string config = config_yaml(port, open_remote_.base_url(), local_.chat_url());
    // 25 is the length of the text found. One second keeps the test short and stays well below the
    // ten seconds for which the back end holds the connection.
    config.replace(config.find("upstream_timeout_secs: 10"), 25, "upstream_timeout_secs: 1");
    proxy_ = std::make_unique<ProxyProcess>(port, config);
    open_remote_.set_script([](ServerConnection& connection, const ReceivedRequest&) {
        connection.wait_peer_closed(std::chrono::seconds(10));
        return false;
    });
    const HttpReply reply = chat(R"({"model":"other","messages":[]})");
    EXPECT_EQ(reply.status, 502);
    // connect=false tells that the connection was made and the wait for the answer ran out, the
    // reverse of the refused connection above.
    EXPECT_TRUE(proxy_->wait_for_output("connect=false timeout=true"));
}

TEST_F(ChatFlow, ClientThatLeavesCancelsTheBackEndRequest) {
    std::atomic<bool> back_end_saw_close{false};
    open_remote_.set_script([&](ServerConnection& connection, const ReceivedRequest&) {
        // Blocks until the proxy closes the connection, or for ten seconds. Only a real close
        // within that time makes the flag true.
        back_end_saw_close = connection.wait_peer_closed(std::chrono::seconds(10));
        return false;
    });
    // The client gives up while the back end works.
    post_receiving(proxy_->url("/v1/chat/completions"), R"({"model":"other","messages":[]})", Protocol::Http1,
                   [](std::string_view) { return true; }, std::chrono::milliseconds(300));
    // The clock starts once the client's 300 ms are over, so the bound of one second below
    // measures only how fast the proxy passes the departure on.
    const auto gave_up = std::chrono::steady_clock::now();
    while (!back_end_saw_close && std::chrono::steady_clock::now() - gave_up < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(back_end_saw_close);
    EXPECT_LT(std::chrono::steady_clock::now() - gave_up, std::chrono::seconds(1));
    EXPECT_EQ(stat({"remote", "requests"}), 0u);
    // The request counts as processed when it comes in, although it never got an answer to count
    // under "remote".
    EXPECT_EQ(stat({"requests_processed"}), 1u);
    const std::string out = proxy_->out();
    // A cancelled request is neither a success nor a failure of the back end, so neither line may
    // be logged.
    EXPECT_EQ(out.find("Non-stream complete"), std::string::npos);
    EXPECT_EQ(out.find("Non-stream connect failed"), std::string::npos);
}

TEST_F(ChatFlow, ConcurrentRequestsAreEachCountedOnce) {
    // Each back end reports a different input count, 2, 3 or 5, so a request counted for the wrong
    // one would change the token totals.
    keyed_remote_.set_script(answer_json(200, R"({"usage":{"prompt_tokens":2,"completion_tokens":1}})"));
    open_remote_.set_script(answer_json(200, R"({"usage":{"prompt_tokens":3,"completion_tokens":1}})"));
    local_.set_script(answer_json(200, R"({"usage":{"prompt_tokens":5,"completion_tokens":1}})"));
    const std::string bodies[] = {
        R"({"model":"m1","messages":[]})",           // upstream with its key
        R"({"model":"other","messages":[]})",        // default upstream
        R"({"model":"local-model","messages":[]})",  // local model by name
        R"({"model":"other","messages":[{"role":"user","content":"list the files"}]})",  // fast local
    };
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int connection = 0; connection < 16; ++connection) {
        clients.emplace_back([&, connection] {
            for (int i = 0; i < 13; ++i) {
                // Numbers run on across the threads: 16 times 13 gives 208 slots, and those from
                // 200 up are skipped. The last thread starts at 195 and sends only five requests.
                const int n = connection * 13 + i;
                if (n >= 200) {
                    return;
                }
                std::vector<std::string> headers;
                if (n % 10 == 0) {
                    headers.push_back("x-tovarlen-bypass: true");
                }
                if (chat(bodies[n % 4], headers).status == 200) {
                    // The counter is atomic because sixteen threads raise it at the same time.
                    ++ok;
                }
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(ok, 200);
    EXPECT_EQ(stat({"requests_processed"}), 200u);
    // Every tenth request bypasses (n = 0, 10, ..., 190): n % 4 is 0 or 2 for those.
    const std::uint64_t bypass = stat({"remote", "bypass_requests"});
    EXPECT_EQ(bypass, 20u);
    // Each request falls into exactly one of the three counters: 90 remote, 90 local and 20
    // bypassed.
    EXPECT_EQ(stat({"remote", "requests"}) + stat({"llm", "requests"}) + bypass, 200u);
    // Half of the 200 bodies lead to the local model. The ten with n = 10, 30, ..., 190 name it
    // but carry the bypass header, so 90 remain.
    EXPECT_EQ(stat({"llm", "requests"}), 100u - 10u);
    EXPECT_EQ(stat({"per_model", "m1", "requests"}), 50u);
    // "other" is asked for 100 times, but the 50 requests that take the fast local route are
    // counted under the model that answered them.
    EXPECT_EQ(stat({"per_model", "other", "requests"}), 50u);
    // The 50 that name the local model, including the ten bypassed ones, and the 50 from the fast
    // local route.
    EXPECT_EQ(stat({"per_model", "local-model", "requests"}), 100u);
    EXPECT_EQ(stat({"llm", "input_tokens"}), 90u * 5u);
}

}  // namespace
}  // namespace tovarlen::e2e
