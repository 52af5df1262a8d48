// Streaming chat requests end to end: byte-exact relaying, usage counted from the events, the
// context-overflow fallback, breaks and clients that go away.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "e2e/http_call.hpp"
#include "e2e/mock_backend.hpp"
#include "e2e/proxy_process.hpp"
#include "e2e/stats_reader.hpp"

namespace tovarlen::e2e {
namespace {

// The pieces are cut at awkward places: the usage object is split in the middle of
// "prompt_tokens", and one piece holds a comment with "\r\n" line ends and the start of another
// event. Counting 7 and 3 tokens therefore needs text carried over from one piece to the next.
const std::vector<std::string> kEvents = {
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n",
    ": keep-alive comment\r\n\r\ndata: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\ndata: {\"usage\":{\"prompt",
    "_tokens\":7,\"completion_tokens\":3}}\n\n",
    "data: [DONE]\n\n",
};

// Gives the body a client should end up with, wherever the pieces were cut.
std::string joined(const std::vector<std::string>& pieces) {
    std::string all;
    for (const std::string& piece : pieces) {
        all += piece;
    }
    return all;
}

// Every test runs once per client protocol, with its own proxy and back ends, so the counters
// start from zero and can be compared with exact values.
class StreamFlow : public ::testing::TestWithParam<Protocol> {
protected:
    void SetUp() override {
        const std::uint16_t port = free_port();
        // The remote mock plays two roles: it is the default upstream and also the upstream
        // "team", which lists m1 and has its own key. Which Authorization header arrives there
        // tells the two apart.
        proxy_ = std::make_unique<ProxyProcess>(
            port, config_yaml(port, remote_.base_url(), local_.chat_url(),
                              "upstreams:\n  - name: team\n    url: \"" + remote_.base_url() +
                                  "\"\n    api_key: \"secret-key\"\n    models: [m1]\n"));
    }

    // Returns only when the answer has ended, so tests that must act during a stream call it from
    // another thread. The body itself has to ask for "stream":true.
    HttpReply stream(const std::string& body, std::vector<std::string> headers = {}) {
        return post_json(proxy_->url("/v1/chat/completions"), body, std::move(headers), GetParam());
    }

    std::uint64_t stat(std::initializer_list<const char*> path) { return stats_counter(*proxy_, path); }

    MockBackend remote_;
    MockBackend local_;
    // Declared last and so destroyed first: the proxy goes away while both back ends still exist.
    std::unique_ptr<ProxyProcess> proxy_;
};

TEST_P(StreamFlow, RemoteStreamIsRelayedByteForByteAndItsUsageCounted) {
    remote_.set_script(answer_stream(200, kEvents));
    const HttpReply reply = stream(R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"hi"}]})",
                                   {"Authorization: Bearer client-token", "X-Tovarlen-Bypass: true"});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.error, "");
    EXPECT_EQ(reply.body, joined(kEvents));
    EXPECT_EQ(reply.header("content-type"), "text/event-stream");
    EXPECT_EQ(reply.header("cache-control"), "no-cache");
    EXPECT_EQ(reply.header("x-accel-buffering"), "no");
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");

    const auto requests = remote_.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The key configured for the upstream replaces the client's token.
    EXPECT_EQ(requests[0].header("authorization"), "Bearer secret-key");
    // The proxy writes the body anew, with stream after the messages, and adds include_usage
    // because the client gave no stream_options. This asks the back end for the usage event that
    // the counters below depend on.
    EXPECT_EQ(requests[0].body,
              R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true}})");

    EXPECT_EQ(stat({"remote", "stream_requests"}), 1u);
    EXPECT_EQ(stat({"remote", "stream_input_tokens"}), 7u);
    EXPECT_EQ(stat({"remote", "stream_output_tokens"}), 3u);
    EXPECT_EQ(stat({"per_model", "m1", "stream_requests"}), 1u);
    // Streams have a counter of their own and do not show among the plain requests of the model.
    EXPECT_EQ(stat({"per_model", "m1", "requests"}), 0u);
    // The log comes from another process and may lag behind the answer, hence the wait. The plain
    // search further down relies on the wait before it.
    EXPECT_TRUE(proxy_->wait_for_output("stream=true, bypass=true"));
    EXPECT_TRUE(proxy_->wait_for_output("Stream complete (model=m1 elapsed="));
    EXPECT_NE(proxy_->out().find("bytes=" + std::to_string(joined(kEvents).size()) + ")"), std::string::npos);
}

// Without failover a stream is counted when it is dispatched: while the local model has not yet
// begun its answer, /stats already shows it on its route and model.
TEST_P(StreamFlow, AStreamIsCountedBeforeItsAnswerBegins) {
    // Holds back the local model's answer until the test has read the counters. The script
    // captures its own copy of the shared future.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    local_.set_script([released](ServerConnection& connection, const ReceivedRequest& request) {
        released.wait();
        // answer_stream builds a script, which is called here by hand once the gate is open.
        return answer_stream(200, {"data: [DONE]\n\n"})(connection, request);
    });
    // The request needs its own thread, since it cannot finish before the gate opens further down.
    auto answered = std::async(std::launch::async, [this] {
        return stream(R"({"model":"local-model","stream":true,"messages":[{"role":"user","content":"hi"}]})");
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Once the back end has the request, the dispatch has happened and the counters can be
    // checked. The deadline keeps a lost request from blocking the test for ever.
    while (local_.requests().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(local_.requests().size(), 1u);
    EXPECT_EQ(stat({"llm", "stream_requests"}), 1u);
    EXPECT_EQ(stat({"per_model", "local-model", "stream_requests"}), 1u);
    EXPECT_EQ(stat({"requests_processed"}), 1u);
    // Must come before get(), which would otherwise wait for an answer that is still held back.
    release.set_value();
    EXPECT_EQ(answered.get().status, 200);
    EXPECT_EQ(stat({"llm", "stream_requests"}), 1u);  // and once only
}

TEST_P(StreamFlow, LocalContextOverflowFallsBackToTheClientsRequest) {
    // The lower-case word "context" in a 400 answer sets off the fallback.
    local_.set_script(answer_json(400, R"({"error":"the prompt would exceed the context window"})"));
    remote_.set_script(answer_stream(200, kEvents));
    // The fast route cuts the old turn; the fallback sends the client's full list under its model name.
    const std::string body = R"({"model":"m1","stream":true,"stream_options":{"include_usage":false},"messages":[)"
                             R"({"role":"user","content":")" + std::string(20000, 'o') +
                             R"("},{"role":"user","content":"list the files"}]})";
    const HttpReply reply = stream(body, {"Authorization: Bearer client-token"});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, joined(kEvents));

    const auto local_requests = local_.requests();
    ASSERT_EQ(local_requests.size(), 1u);
    EXPECT_FALSE(local_requests[0].header("authorization").has_value());
    // The local model gets its own model name, only the last message and no Authorization header.
    // The client's include_usage of false is kept as it was sent.
    EXPECT_EQ(local_requests[0].body,
              R"({"model":"local-model","messages":[{"role":"user","content":"list the files"}],"stream":true,"stream_options":{"include_usage":false}})");
    const auto remote_requests = remote_.requests();
    ASSERT_EQ(remote_requests.size(), 1u);
    EXPECT_EQ(remote_requests[0].header("authorization"), "Bearer secret-key");
    EXPECT_NE(remote_requests[0].body.find(std::string(20000, 'o')), std::string::npos);
    // rfind with position 0 can match only at the start, so this checks the prefix: the client's
    // model name is back in the fallback request.
    EXPECT_EQ(remote_requests[0].body.rfind(R"({"model":"m1",)", 0), 0u);

    // The stream stays counted on the route it was first sent to, while the tokens go to the
    // remote, which produced them. That is why the remote shows 7 input tokens and no stream.
    EXPECT_EQ(stat({"llm", "stream_requests"}), 1u);
    EXPECT_EQ(stat({"remote", "stream_requests"}), 0u);
    EXPECT_EQ(stat({"remote", "stream_input_tokens"}), 7u);
    EXPECT_TRUE(proxy_->wait_for_output("Fast routing: intent=SHELL conf=0.80 \u2192 local LLM, messages 1/2"));
    EXPECT_TRUE(proxy_->wait_for_output("Local LLM 400 (model=m1): {\"error\":\"the prompt would exceed the context window\"}"));
    EXPECT_TRUE(proxy_->wait_for_output("Context overflow \u2014 falling back to remote for model=m1"));
    EXPECT_TRUE(proxy_->wait_for_output("Fallback request: url=" + remote_.chat_url() + " model=m1 auth_source=upstream-config"));
    EXPECT_TRUE(proxy_->wait_for_output("Fallback to remote succeeded: status=200 OK"));
}

TEST_P(StreamFlow, OtherLocalRefusalsAndErrorStatusesAreRelayed) {
    // "Context" with a capital letter is not the word the fallback looks for.
    local_.set_script(answer_json(400, R"({"error":"bad Context"})"));
    const HttpReply refused = stream(R"({"model":"local-model","stream":true,"messages":[]})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"error":"bad Context"})");
    EXPECT_EQ(refused.header("content-type"), "application/json");
    // An empty list shows that the refusal was passed on without trying the remote.
    EXPECT_TRUE(remote_.requests().empty());

    remote_.set_script(answer_stream(401, {"data: {\"error\":\"no key\"}\n\n"}));
    const HttpReply unauthorized = stream(R"({"model":"other","stream":true,"messages":[]})");
    EXPECT_EQ(unauthorized.status, 401);
    EXPECT_EQ(unauthorized.body, "data: {\"error\":\"no key\"}\n\n");
    EXPECT_EQ(unauthorized.header("content-type"), "text/event-stream");
    EXPECT_TRUE(proxy_->wait_for_output("Stream upstream returned non-2xx: 401 Unauthorized (model=other local=false)"));
}

TEST_P(StreamFlow, FallbackThatIsRefusedIsRelayed) {
    // This text contains the word in lower case, so the fallback is tried; the remote then refuses
    // too. The client must see the remote's status and body, not the local 400.
    local_.set_script(answer_json(400, R"({"error":"context length"})"));
    remote_.set_script(answer_json(500, R"({"error":"upstream down"})"));
    const HttpReply reply = stream(R"({"model":"local-model","stream":true,"messages":[{"role":"user","content":"hi"}]})",
                                   {"Authorization: Token mine"});
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"({"error":"upstream down"})");
    EXPECT_EQ(reply.header("content-type"), "application/json");
    ASSERT_EQ(remote_.requests().size(), 1u);
    // local-model is listed by no upstream: the default one, with the client's own authorization.
    EXPECT_EQ(remote_.requests()[0].header("authorization"), "Token mine");
    EXPECT_TRUE(proxy_->wait_for_output("auth_source=client-passthrough"));
    EXPECT_TRUE(proxy_->wait_for_output(
        "Fallback to remote failed: status=500 Internal Server Error body={\"error\":\"upstream down\"}"));
}

TEST_P(StreamFlow, ManyConcurrentStreamsStayExactAndAddUp) {
    // 20 padded events of over 500 bytes each plus a final piece with the usage, so that bytes
    // mixed up between streams or lost on the way would show in the comparison.
    std::vector<std::string> pieces;
    for (int i = 0; i < 20; ++i) {
        pieces.push_back("data: {\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(500, 'p') + "\"}\n\n");
    }
    pieces.push_back("data: {\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":1}}\n\ndata: [DONE]\n\n");
    remote_.set_script(answer_stream(200, pieces));
    constexpr int kStreams = 200;
    std::vector<std::thread> clients;
    // Atomic because all client threads add to it. The threads only count, and the result is
    // checked once, after they have ended.
    std::atomic<int> exact{0};
    for (int i = 0; i < kStreams; ++i) {
        clients.emplace_back([&] {
            if (stream(R"({"model":"m1","stream":true,"messages":[]})").body == joined(pieces)) {
                ++exact;
            }
        });
    }
    // Joining comes before the counters are read, and before the locals that the threads use by
    // reference go away.
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(exact, kStreams);
    EXPECT_EQ(stat({"remote", "stream_requests"}), static_cast<std::uint64_t>(kStreams));
    // Each stream reports 2 input tokens and 1 output token, so 200 streams have to add up to 400
    // and 200; a lost update would leave the sum short.
    EXPECT_EQ(stat({"remote", "stream_input_tokens"}), 2u * kStreams);
    EXPECT_EQ(stat({"per_model", "m1", "output_tokens"}), 1u * kStreams);
}

TEST_P(StreamFlow, EachPieceReachesTheClientBeforeTheNextIsSent) {
    std::promise<void> first_piece_arrived;
    std::shared_future<void> arrived = first_piece_arrived.get_future().share();
    std::atomic<bool> waited_in_time{false};
    // Writes the raw HTTP itself to control when each chunk leaves. The size 9 is the length of
    // "data: 1" and its two line feeds.
    remote_.set_script([&](ServerConnection& connection, const ReceivedRequest&) {
        connection.write("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n");
        connection.write("9\r\ndata: 1\n\n\r\n");
        // The second piece goes only once the client holds the first: a relay that held pieces back
        // would never get it there.
        waited_in_time = arrived.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        connection.write("9\r\ndata: 2\n\n\r\n0\r\n\r\n");
        return true;
    });
    std::string received;
    const bool completed = post_receiving(
        proxy_->url("/v1/chat/completions"), R"({"model":"other","stream":true,"messages":[]})", GetParam(),
        [&](std::string_view piece) {
            // A promise can be set only once and throws the second time. The received text is
            // still empty only for the first piece, so the append must stay after this check.
            if (received.empty()) {
                first_piece_arrived.set_value();
            }
            received.append(piece);
            return true;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(completed);
    EXPECT_TRUE(waited_in_time);
    EXPECT_EQ(received, "data: 1\n\ndata: 2\n\n");
}

// With a limit of 3 s: a stream that sends every half second for 6 s is relayed whole; one that
// falls silent is cut about 3 s into the silence, as a break.
TEST_P(StreamFlow, TheLimitBoundsEachSilenceNotTheWholeStream) {
    const std::uint16_t port = free_port();
    std::string config = config_yaml(port, remote_.base_url(), local_.chat_url());
    // 25 is the length of the text being replaced, "upstream_timeout_secs: 10". Were that text not
    // in the configuration, find would return npos and replace would throw.
    config.replace(config.find("upstream_timeout_secs: 10"), 25, "upstream_timeout_secs: 3");
    // The new proxy starts before the assignment ends the one from SetUp, so for a moment both
    // run, and the new one needs a port of its own.
    proxy_ = std::make_unique<ProxyProcess>(port, config);
    const std::string piece = "data: {}\n\n";
    remote_.set_script([piece](ServerConnection& connection, const ReceivedRequest& request) {
        // One script serves both streams and tells them apart by the quoted model name in the
        // request body.
        const bool falls_silent = request.body.find("\"silent\"") != std::string::npos;
        if (!connection.write("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n")) {
            return false;
        }
        // 12 pieces, each followed by half a second, make about 6 s in all: twice the limit,
        // though no single pause comes near it.
        for (int i = 0; i < 12; ++i) {
            // The chunk size is hexadecimal: "a" stands for the 10 bytes of the piece.
            if (!connection.write("a\r\n" + piece + "\r\n")) {
                return false;
            }
            // The pause after the second piece is 6 s, well over the limit of 3 s.
            const bool silence = falls_silent && i == 1;
            std::this_thread::sleep_for(silence ? std::chrono::seconds(6) : std::chrono::milliseconds(500));
        }
        return connection.write("0\r\n\r\n");
    });
    const auto timed_stream = [&](const std::string& model) {
        const auto start = std::chrono::steady_clock::now();
        HttpReply reply = stream(R"({"model":")" + model + R"(","stream":true,"messages":[]})");
        return std::make_pair(std::move(reply), std::chrono::steady_clock::now() - start);
    };
    // Both streams run at the same time, which keeps the test short and shows that cutting one
    // leaves the other alone.
    auto silent = std::async(std::launch::async, timed_stream, "silent");
    const auto [steady_reply, steady_took] = timed_stream("steady");
    const auto [silent_reply, silent_took] = silent.get();

    EXPECT_EQ(steady_reply.error, "");
    // 12 pieces of 10 bytes: all 120 have to arrive.
    EXPECT_EQ(steady_reply.body.size(), 12 * piece.size());
    EXPECT_GT(steady_took, std::chrono::seconds(5));
    // Cut 3 s after the second piece, which came about half a second in.
    EXPECT_NE(silent_reply.error, "");
    EXPECT_EQ(silent_reply.body, piece + piece);
    // The second piece comes at about 0.5 s and the limit is 3 s, so the cut is due at about 3.5
    // s. The lower bound excludes a limit counted from the start of the stream; the upper one
    // excludes waiting for the script's own pause to end at 6.5 s.
    EXPECT_GT(silent_took, std::chrono::milliseconds(3300));
    EXPECT_LT(silent_took, std::chrono::milliseconds(5500));
    EXPECT_TRUE(proxy_->wait_for_output("Stream mid-response disconnect (model=silent"));
    // 20 bytes are the two pieces relayed before the cut, and the break is logged as a timeout,
    // not as a failed connection.
    EXPECT_NE(proxy_->out().find("bytes=20 connect=false timeout=true"), std::string::npos) << proxy_->out();
    EXPECT_TRUE(proxy_->wait_for_output("Stream complete (model=steady"));
    EXPECT_EQ(stat({"remote", "stream_mid_errors"}), 1u);
}

TEST_P(StreamFlow, BrokenStreamEndsTheAnswerAndIsCounted) {
    remote_.set_script([](ServerConnection& connection, const ReceivedRequest&) {
        // Promises 100000 bytes but sends 1000, so the early end can be recognised as a break.
        connection.write("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncontent-length: 100000\r\n\r\n");
        connection.write(std::string(1000, 'x'));
        // Gives the proxy time to read the bytes; a reset right behind them could discard data it
        // has not yet read.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        connection.reset();
        return false;
    });
    const HttpReply reply = stream(R"({"model":"other","stream":true,"messages":[]})");
    // The status has already gone out when the break happens, so the client can learn of it only
    // through an answer that ends in an error. The bytes before the break must still reach it.
    EXPECT_NE(reply.error, "");
    EXPECT_EQ(reply.body, std::string(1000, 'x'));
    EXPECT_TRUE(proxy_->wait_for_output("Stream mid-response disconnect (model=other elapsed="));
    EXPECT_NE(proxy_->out().find("bytes=1000 connect="), std::string::npos);
    EXPECT_EQ(stat({"remote", "stream_mid_errors"}), 1u);
    EXPECT_EQ(proxy_->out().find("Stream complete"), std::string::npos);
}

TEST_P(StreamFlow, ClientThatGoesAwayCancelsTheBackEnd) {
    std::atomic<bool> back_end_saw_close{false};
    // The script leaves the answer open after one 6-byte chunk and then only watches its
    // connection. If the proxy kept the back end going after the client had left, the wait would
    // run out.
    remote_.set_script([&](ServerConnection& connection, const ReceivedRequest&) {
        connection.write("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n");
        connection.write("6\r\ndata: \r\n");
        // Nothing more comes; only the proxy closing the connection ends this.
        back_end_saw_close = connection.wait_peer_closed(std::chrono::seconds(10));
        return false;
    });
    int pieces = 0;
    // The first piece arrives; the client then hangs up and its connection goes.
    post_receiving(proxy_->url("/v1/chat/completions"), R"({"model":"other","stream":true,"messages":[]})", GetParam(),
                   [&](std::string_view) {
                       ++pieces;
                       // Returning false makes the client give up the transfer; the callback must
                       // not be called again, which the count of 1 checks.
                       return false;
                   },
                   std::chrono::seconds(20));
    EXPECT_EQ(pieces, 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The close travels from the client through the proxy to the back end, which takes a moment,
    // so the flag is polled up to a deadline.
    while (!back_end_saw_close && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(back_end_saw_close);
    // A client that left is neither logged nor counted as a break.
    EXPECT_EQ(stat({"remote", "stream_mid_errors"}), 0u);
    EXPECT_EQ(proxy_->out().find("Stream mid-response disconnect"), std::string::npos) << proxy_->out();
}

TEST_P(StreamFlow, UnreachableRemoteIsProbed) {
    // Nothing listens on this port, so a connection attempt is refused at once.
    const std::uint16_t dead = http_client::testing::closed_port();
    const std::uint16_t port = free_port();
    const std::string dead_base = "http://127.0.0.1:" + std::to_string(dead) + "/v1";
    proxy_ = std::make_unique<ProxyProcess>(port, config_yaml(port, dead_base, dead_base + "/chat/completions"));
    const HttpReply reply = stream(R"({"model":"other","stream":true,"messages":[]})");
    // Nothing has been sent to the client when the connection fails, so the error can still be a
    // proper 502 with a text.
    EXPECT_EQ(reply.status, 502);
    EXPECT_NE(reply.body.find("Upstream error: Failed to call upstream: error sending request"), std::string::npos);
    EXPECT_TRUE(proxy_->wait_for_output("Stream connect failed (model=other elapsed="));
    EXPECT_TRUE(std::regex_search(proxy_->out(), std::regex(R"(body=false decode=false\): .* \| debug: HttpError \{ kind: Connect)")));
    // The probe dials the port the URL names.
    EXPECT_TRUE(proxy_->wait_for_output("TCP probe 127.0.0.1:" + std::to_string(dead) +
                                        " \u2192 unreachable: Connection refused (os error 111)"));
    // A stream that never reached the back end is counted all the same, because counting happens
    // at dispatch.
    EXPECT_EQ(stat({"remote", "stream_requests"}), 1u);
}

// A listener on 127.0.0.3:443 whose accept queue is full: further connection attempts are
// silently dropped, as by a filtering firewall.
class SilentListener {
public:
    // Failure is not reported by an exception: bound_ stays false, and the test asks ready()
    // before using the listener.
    SilentListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(443);
        ::inet_pton(AF_INET, "127.0.0.3", &address.sin_addr);
        // Port 443 often needs special rights, so bind may fail. The queue length of 0 makes the
        // accept queue as short as the system allows.
        bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener_, 0) == 0;
        // Nobody ever accepts these connections, so they fill the queue and keep it full. They are
        // non-blocking because those that no longer fit would otherwise hang in connect.
        for (int i = 0; bound_ && i < 3; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers_.push_back(filler);
        }
    }
    ~SilentListener() {
        for (int fd : fillers_) {
            ::close(fd);
        }
        ::close(listener_);
    }
    bool ready() const { return bound_; }

private:
    int listener_ = -1;
    bool bound_ = false;
    // The sockets have to stay open for as long as the listener is meant to be silent, so they are
    // closed only in the destructor.
    std::vector<int> fillers_;
};

TEST(StreamProbe, SilentlyDroppedTargetTimesOut) {
    SilentListener silent;
    // Without the right to bind the port the silence cannot be produced, so the test is skipped
    // and does not fail.
    if (!silent.ready()) {
        GTEST_SKIP() << "cannot listen on 127.0.0.3:443 here";
    }
    const std::uint16_t port = free_port();
    // The stream's own connection attempt is cut by the 1 s limit on its head; the probe that
    // follows meets the same silence and gives up at its own limit.
    std::string config = config_yaml(port, "http://127.0.0.3:443/v1", "http://127.0.0.3:443/v1/chat/completions");
    config.replace(config.find("upstream_timeout_secs: 10"), 25, "upstream_timeout_secs: 1");
    ProxyProcess proxy(port, config);
    const auto sent = std::chrono::steady_clock::now();
    const HttpReply reply = post_json(proxy.url("/v1/chat/completions"), R"({"model":"other","stream":true,"messages":[]})");
    EXPECT_EQ(reply.status, 502);
    // The answer is due after the 1 s limit. Staying under 3 s shows that the client does not have
    // to wait for the probe, which takes 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(3));
    // The probe may still be running when the answer arrives, so the wait is longer than its 5 s.
    EXPECT_TRUE(proxy.wait_for_output("TCP probe 127.0.0.3:443 \u2192 timed out (5s)", std::chrono::seconds(10)));
    // Silence and refusal are different results: a target that drops packets must not be logged as
    // unreachable.
    EXPECT_EQ(proxy.out().find("TCP probe 127.0.0.3:443 \u2192 unreachable"), std::string::npos);
}

// Runs every StreamFlow test over both client protocols; the function gives each run a readable
// suffix in place of an index.
INSTANTIATE_TEST_SUITE_P(Protocols, StreamFlow, ::testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& info) { return info.param == Protocol::Http1 ? "Http1" : "Http2"; });

}  // namespace
}  // namespace tovarlen::e2e
