// The chat flows' decisions with a back end of the test's own: where each request goes, with what
// body and authorization, what the client gets back and what is counted; no sockets.

#include "handlers/chat_flows.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <functional>

#include "types/chat_codec.hpp"

namespace tovarlen {
namespace {

// What the fake back end answers with: a 200 without body or headers unless a test says otherwise.
struct Canned {
    int status = 200;
    std::string body;
    http_client::Headers headers;
};

// An answer whose body is in memory from the start. rest_ is the part not read yet and is shared
// by both ways of reading: whichever comes first takes it all, and a later read finds nothing.
class FakeAnswer final : public BackEndAnswer {
public:
    explicit FakeAnswer(Canned canned) : canned_(std::move(canned)), rest_(canned_.body) {}

    int status() const override { return canned_.status; }
    const http_client::Headers& headers() const override { return canned_.headers; }
    // The size limit goes unused: the whole rest comes back at once, and rest_ is left empty.
    boost::asio::awaitable<Expected<std::string, http_client::HttpError>> read_all(std::size_t) override {
        co_return std::exchange(rest_, std::string());
    }
    // The body comes as a single chunk, and after it an empty optional marks the end; an empty
    // body ends at once. The end is a value and not an error, which would be the other side of
    // Expected.
    boost::asio::awaitable<Expected<std::optional<std::string>, http_client::HttpError>> next_chunk() override {
        if (rest_.empty()) {
            co_return std::optional<std::string>();
        }
        co_return std::optional<std::string>(std::exchange(rest_, std::string()));
    }

private:
    // Has to stay declared before rest_, which the constructor fills from canned_.body: members
    // are built in the order of their declaration.
    Canned canned_;
    std::string rest_;
};

// Answers each request with what `answer` makes of it, and keeps every request.
class FakeBackEnd final : public BackEnd {
public:
    using Answer = std::function<Expected<Canned, http_client::HttpError>(const OutboundRequest&)>;

    boost::asio::awaitable<Expected<std::unique_ptr<BackEndAnswer>, http_client::HttpError>> post(
        OutboundRequest request) override {
        // Recorded before the answer is worked out, so an attempt that fails to connect is listed
        // too and the tests can count attempts by this vector. It is a copy because answer still
        // reads the request afterwards.
        requests.push_back(request);
        auto canned = answer(request);
        if (!canned) {
            // A failure to send gives no answer object at all, just the error.
            co_return Unexpected{canned.error()};
        }
        co_return std::unique_ptr<BackEndAnswer>(std::make_unique<FakeAnswer>(std::move(*canned)));
    }

    // Each request answered this way reports 3 prompt and 2 completion tokens, so the totals in
    // the reports are multiples of these.
    Answer answer = [](const OutboundRequest&) { return Canned{200, R"({"usage":{"prompt_tokens":3,"completion_tokens":2}})", {}}; };
    std::vector<OutboundRequest> requests;
};

// Runs the chat handler on an io_context of its own for each call and keeps what the back end was
// sent in back_end_. The counters live in app_ and add up over the calls of one test, until
// reconfigure() builds a new state.
class Flows : public ::testing::Test {
protected:
    // Three destinations that the tests tell apart by host. "m1" is listed by team, which has its
    // own key; "local-model" names the local one; other names go to default, which has no key here
    // and so gets the client's own authorization.
    Flows() {
        config_.llm.model = "local-model";
        config_.llm.endpoint = "http://local/v1/chat/completions";
        config_.server.upstream_url = "https://default/v1";
        config_.upstreams.push_back({.name = "team", .url = "https://team/v1", .api_key = "team-key", .models = {"m1"}});
        reconfigure();
    }

    // The state again from config_, once a test has changed it.
    void reconfigure() {
        // The context goes first because it was built on the old app_, which the next line
        // destroys.
        context_.reset();
        app_ = std::make_unique<AppState>(AppState::create(config_, 1));
        context_ = std::make_unique<WorkerContext>(WorkerContext{*app_, back_end_, app_->counters->shard(0)});
    }

    // Where each request went: its URL's host and the model its body names.
    std::vector<std::string> sent() const {
        std::vector<std::string> where;
        for (const OutboundRequest& request : back_end_.requests) {
            const std::size_t host = request.url.find("://") + 3;
            // The 9 is the length of the searched text, so this points at the first letter of the
            // model. Each body must name its model in just this form, without a space after the
            // colon, or the position is meaningless.
            const std::size_t model = request.body.text().find(R"("model":")") + 9;
            where.push_back(request.url.substr(host, request.url.find('/', host) - host) + " " +
                            request.body.text().substr(model, request.body.text().find('"', model) - model));
        }
        return where;
    }

    // The client's answer: the body streamed through the tap when there is one.
    http_server::Response chat(const std::string& body, http_server::Headers headers = {}) {
        // The body must be one that the decoder accepts, because the decoded request is moved into
        // the handler below. The handler gets the raw text as well.
        auto request = decode_chat_request(body);
        EXPECT_TRUE(request.has_value()) << body;
        boost::asio::io_context io;
        std::optional<FlowResult> outcome;  // co_spawn wants a result it can make empty
        // The coroutine refers to the locals of this function. That holds because io.run() returns
        // after the coroutine has ended, with its waits between attempts included, and before any
        // of them goes away.
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                outcome = co_await chat_completions_handler(
                    *context_, std::make_unique<ExchangeRecord>(*context_, Endpoint::Chat, ExchangeRecord::Clock::now()),
                    headers, std::move(*request), body);
            },
            boost::asio::detached);
        io.run();
        FlowResult& result = *outcome;
        if (!result) {
            // An error becomes the response the client would see, but with its status and body
            // alone, so its headers cannot be tested through this helper.
            return http_server::Response{result.error().status(), {}, result.error().to_response().body, nullptr};
        }
        if (result->stream) {
            auto drained = boost::asio::co_spawn(io, drain(*result->stream), boost::asio::use_future);
            // The first run() left the io_context stopped when it ran out of work. Without
            // restart() the second run() would return at once, the body would not be drained, and
            // get() would block for good.
            io.restart();
            io.run();
            result->body = drained.get();
        }
        // result is a reference into outcome, so the response is not moved out by itself and the
        // move has to be written.
        return std::move(*result);
    }

    // Reads the stream to its end and joins the pieces. An error ends the loop through its
    // condition and the regular end through the empty optional, so a stream that breaks off gives
    // the text received until then.
    static boost::asio::awaitable<std::string> drain(http_server::BodyStream& stream) {
        std::string all;
        while (auto piece = co_await stream.next()) {
            if (!*piece) {
                break;
            }
            all += **piece;
        }
        co_return all;
    }

    // A missing header reads as an empty string, so a comparison with a real value fails cleanly
    // instead of dereferencing nothing.
    static std::string header(const http_server::Response& response, std::string_view name) {
        auto value = http_server::find_header(response.headers, name);
        return value ? std::string(*value) : std::string();
    }
    // The name is compared exactly, in lower case. "(none)" stands for a request without the
    // header, which differs from one with an empty value.
    static std::string authorization(const OutboundRequest& request) {
        for (const auto& header : request.headers) {
            if (header.name == "authorization") {
                return header.value;
            }
        }
        return "(none)";
    }
    std::string report() const { return app_->counters->report(config_); }

    Config config_;
    FakeBackEnd back_end_;
    std::unique_ptr<AppState> app_;
    std::unique_ptr<WorkerContext> context_;
};

TEST_F(Flows, EachRequestGoesWhereItsModelAndWordsSendIt) {
    struct Case {
        std::string what;
        std::string body;
        http_server::Headers headers;
        std::string url;
        std::string authorization;
        std::string sent;  // the body the back end got
        std::string route;
    };
    // Longer than the local budget. As an earlier turn it is cut and the question still goes to
    // the local model; inside the question itself nothing can be cut, so that request goes remote
    // with its text whole.
    const std::string long_turn(20000, 'o');
    // Besides the address, the cases fix what happens to the body. Remote and bypassed requests
    // are passed on unchanged. A request for the local model has its developer role turned into
    // system, and a shell question sent there also gets the local model's name in place of "m1".
    // The bypass value is accepted in capitals.
    const Case cases[] = {
        {"a listed model, with its upstream's key",
         R"({"model":"m1","messages":[{"role":"user","content":"why?"}]})",
         {{"authorization", "Bearer client"}},
         "https://team/v1/chat/completions",
         "Bearer team-key",
         R"({"model":"m1","messages":[{"role":"user","content":"why?"}]})",
         "remote"},
        {"an unlisted model, with the client's own authorization",
         R"({"model":"other","messages":[]})",
         {{"authorization", "Token abc"}},
         "https://default/v1/chat/completions",
         "Token abc",
         R"({"model":"other","messages":[]})",
         "remote"},
        {"the local model by name, whole and without authorization",
         R"({"model":"local-model","messages":[{"role":"developer","content":"d"},{"role":"user","content":"why?"}]})",
         {{"authorization", "Bearer client"}},
         "http://local/v1/chat/completions",
         "(none)",
         R"({"model":"local-model","messages":[{"role":"system","content":"d"},{"role":"user","content":"why?"}]})",
         "local"},
        {"a shell question, cut to the local budget",
         R"({"model":"m1","messages":[{"role":"user","content":")" + long_turn +
             R"("},{"role":"user","content":"list the files"}]})",
         {},
         "http://local/v1/chat/completions",
         "(none)",
         R"({"model":"local-model","messages":[{"role":"user","content":"list the files"}]})",
         "local"},
        {"a shell question that does not fit at all, remote and whole",
         R"({"model":"m1","messages":[{"role":"user","content":"list the files )" + long_turn + R"("}]})",
         {},
         "https://team/v1/chat/completions",
         "Bearer team-key",
         R"({"model":"m1","messages":[{"role":"user","content":"list the files )" + long_turn + R"("}]})",
         "remote"},
        {"the bypass header, even for the local model",
         R"({"model":"local-model","messages":[{"role":"user","content":"list the files"}]})",
         {{"x-tovarlen-bypass", "TRUE"}},
         "https://default/v1/chat/completions",
         "(none)",
         R"({"model":"local-model","messages":[{"role":"user","content":"list the files"}]})",
         "bypass"},
    };
    for (const Case& c : cases) {
        // Cleared so that the size and index below concern this case alone. The counters are not
        // cleared, since their totals are checked after the loop.
        back_end_.requests.clear();
        const http_server::Response answer = chat(c.body, c.headers);
        ASSERT_EQ(back_end_.requests.size(), 1u) << c.what;
        EXPECT_EQ(back_end_.requests[0].url, c.url) << c.what;
        EXPECT_EQ(authorization(back_end_.requests[0]), c.authorization) << c.what;
        EXPECT_EQ(back_end_.requests[0].body.text(), c.sent) << c.what;
        // None of these bodies asks for a stream, so the limit covers the whole request; the
        // streamed request in the next test is sent with Silence instead.
        EXPECT_EQ(back_end_.requests[0].limit, http_client::TimeLimit::WholeRequest) << c.what;
        EXPECT_EQ(answer.status, 200) << c.what;
        EXPECT_EQ(header(answer, "x-tovarlen-route"), c.route) << c.what;
    }
    // Counted once each, on its route: three remote, two local, one bypass.
    EXPECT_NE(report().find(R"("requests_processed":6)"), std::string::npos) << report();
    // Two local requests at 3 and 2 tokens make 6 and 4.
    EXPECT_NE(report().find(R"("llm":{"input_tokens":6,"output_tokens":4,"requests":2)"), std::string::npos);
    // The remote tokens include the bypassed request, four times 3 and 2 making 12 and 8, but its
    // request is counted apart, which leaves "requests" at 3.
    EXPECT_NE(report().find(R"("bypass_requests":1,"input_tokens":12,"output_tokens":8,"requests":3)"), std::string::npos)
        << report();
}

TEST_F(Flows, ALocalRefusalOfTheContextFallsBackToTheClientsRequest) {
    // The local back end refuses for its context and the remote one answers with a stream, so the
    // host alone decides which of the two steps is being played.
    back_end_.answer = [](const OutboundRequest& request) -> Expected<Canned, http_client::HttpError> {
        if (request.url.starts_with("http://local")) {
            return Canned{400, R"({"error":"context window exceeded"})", {}};
        }
        return Canned{200, "data: {\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":1}}\n\ndata: [DONE]\n\n", {}};
    };
    // The long first turn is cut from the local request. That makes it possible to see below that
    // the fallback starts again from the client's own conversation and not from the shortened one.
    const std::string body = R"({"model":"m1","stream":true,"messages":[{"role":"user","content":")" +
                             std::string(20000, 'o') + R"("},{"role":"user","content":"list the files"}]})";
    const http_server::Response answer = chat(body, {{"authorization", "Bearer client"}});
    ASSERT_EQ(back_end_.requests.size(), 2u);
    EXPECT_EQ(back_end_.requests[0].url, "http://local/v1/chat/completions");
    EXPECT_EQ(back_end_.requests[0].limit, http_client::TimeLimit::Silence);
    // The fallback carries the client's whole conversation and model, with the upstream's key.
    EXPECT_EQ(back_end_.requests[1].url, "https://team/v1/chat/completions");
    EXPECT_EQ(authorization(back_end_.requests[1]), "Bearer team-key");
    EXPECT_NE(back_end_.requests[1].body.text().find(std::string(20000, 'o')), std::string::npos);
    // The model must be the client's "m1" again: the name put in for the local request must not
    // reach the remote upstream.
    EXPECT_TRUE(back_end_.requests[1].body.text().starts_with(R"({"model":"m1",)"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(header(answer, "x-tovarlen-route"), "fallback");
    EXPECT_EQ(header(answer, "content-type"), "text/event-stream");
    EXPECT_NE(answer.body.find("[DONE]"), std::string::npos);
    // Counted once, as the local stream first chosen; the usage goes to the remote totals.
    EXPECT_NE(report().find(R"("stream_requests":1,"total_tokens":0})"), std::string::npos) << report();
    // The 7 comes from the usage event in the remote stream, which is counted while chat() drains
    // the body.
    EXPECT_NE(report().find(R"("stream_input_tokens":7)"), std::string::npos) << report();
}

TEST_F(Flows, OtherLocalRefusalsAndFailuresToSendReachTheClient) {
    // A body that contains "refuse" gets a 400 with a retry-after; any other request fails to
    // connect.
    back_end_.answer = [](const OutboundRequest& request) -> Expected<Canned, http_client::HttpError> {
        if (request.body.text().find("refuse") != std::string::npos) {
            return Canned{400, R"({"error":"bad grammar"})", {{"retry-after", "1"}}};
        }
        return Unexpected{http_client::HttpError(http_client::HttpError::Kind::Connect, request.url, {"refused"})};
    };
    // It is streamed on purpose: a local stream is what may fall back, so the single request below
    // shows that the wording of the refusal prevented it.
    const http_server::Response refused =
        chat(R"({"model":"local-model","stream":true,"messages":[{"role":"user","content":"refuse"}]})");
    EXPECT_EQ(back_end_.requests.size(), 1u) << "no fallback without a word of the context";
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"error":"bad grammar"})");
    EXPECT_EQ(header(refused, "x-tovarlen-route"), "local");
    EXPECT_EQ(header(refused, "retry-after"), "1");

    const http_server::Response unreachable = chat(R"({"model":"m1","messages":[]})");
    EXPECT_EQ(unreachable.status, 502);
    // The message names the address that was called, but the inner cause "refused" given by the
    // fake does not appear in it.
    EXPECT_EQ(unreachable.body,
              R"x({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: error sending )x"
              R"x(request for url (https://team/v1/chat/completions)"}})x");
    // Both reached the handler; only the stream was counted on its route.
    EXPECT_NE(report().find(R"("requests_processed":2)"), std::string::npos);
    EXPECT_NE(report().find(R"("requests":0,"stream_input_tokens":0,"stream_mid_errors":0)"), std::string::npos) << report();
}

// With a chain configured, each candidate is routed as a request naming it would be: after the
// alias, the upstream that lists it, the local model, the default remote; a 503 is tried again,
// a refused connection moves on at once, and the first answer is relayed.
TEST_F(Flows, EachCandidateIsTriedAsARequestNamingIt) {
    // The alias is applied before the fallbacks are looked up: "claude-3" becomes "p-model", and
    // it is that name which "p-*" matches.
    config_.aliases = {{"claude-*", "p-model"}};
    config_.fallbacks = {{"p-*", {"local-model", "other", "m1"}}};
    // The first number is the attempts each candidate may get: two here, and one in the next test.
    config_.retries = RetriesConfig{2, 3};
    reconfigure();
    back_end_.answer = [](const OutboundRequest& request) -> Expected<Canned, http_client::HttpError> {
        if (request.url.starts_with("http://local")) {
            return Unexpected{http_client::HttpError(http_client::HttpError::Kind::Connect, request.url, {"refused"})};
        }
        if (request.url.starts_with("https://default")) {
            return Canned{503, "{}", {}};
        }
        return Canned{200, R"({"usage":{"prompt_tokens":3,"completion_tokens":2}})", {}};
    };
    const http_server::Response answer =
        chat(R"({"model":"claude-3","messages":[{"role":"user","content":"why?"}]})", {{"authorization", "Bearer c"}});
    // Six attempts: "p-model" and "other" each get their two at default, which answers 503; the
    // local model gets one, as its connection is refused; "m1" answers at team on its first.
    EXPECT_EQ(sent(), (std::vector<std::string>{"default p-model", "default p-model", "local local-model",
                                                "default other", "default other", "team m1"}));
    // Authorization is worked out for each candidate: the last one carries the key of its
    // upstream, although the client sent its own.
    EXPECT_EQ(authorization(back_end_.requests.back()), "Bearer team-key");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(header(answer, "x-tovarlen-attempts"), "6");
    EXPECT_EQ(header(answer, "x-tovarlen-route"), "remote");
    // Counted as the candidate that answered.
    EXPECT_NE(report().find(R"("per_model":{"m1":{"input_tokens":3,"output_tokens":2,"requests":1,)"),
              std::string::npos)
        << report();
}

// A local stream refused as too long falls back to its remote upstream as the Part says; the
// chain takes what that fallback leaves.
TEST_F(Flows, TheChainTakesWhatTheLocalFallbackLeaves) {
    config_.fallbacks = {{"m1", {"other"}}};
    // One attempt for each candidate, so the 503 from team leads straight to the next model
    // instead of being tried again.
    config_.retries = RetriesConfig{1, 3};
    reconfigure();
    // Each host plays one step: local refuses the prompt as too long, team answers 503, and
    // default streams the answer.
    back_end_.answer = [](const OutboundRequest& request) -> Expected<Canned, http_client::HttpError> {
        if (request.url.starts_with("http://local")) {
            return Canned{400, R"({"error":"the request exceeds the available context size"})", {}};
        }
        if (request.url.starts_with("https://team")) {
            return Canned{503, "{}", {}};
        }
        return Canned{200, "data: {\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":1}}\n\ndata: [DONE]\n\n", {}};
    };
    // The question is short and fits the local budget, so the fallback is caused by the words of
    // the local refusal and not by a cut beforehand.
    const http_server::Response answer =
        chat(R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"list the files"}]})");
    // "m1" is sent to team as the local stream's fallback, and when that fails the chain goes on
    // to "other" without trying "m1" once more.
    EXPECT_EQ(sent(), (std::vector<std::string>{"local local-model", "team m1", "default other"}));
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("[DONE]"), std::string::npos);
    // The refused local stream and its fallback both count as attempts, next to the one that
    // answered.
    EXPECT_EQ(header(answer, "x-tovarlen-attempts"), "3");
}

}  // namespace
}  // namespace tovarlen
