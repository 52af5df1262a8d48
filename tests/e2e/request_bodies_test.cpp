// Large request bodies: up to 32 MiB by default on both protocols, two at once on one HTTP/2
// connection, and the bound on what one HTTP/2 connection's bodies may hold together.

#include <gtest/gtest.h>

#include <thread>

#include "e2e/h2_client.hpp"
#include "e2e/http_call.hpp"
#include "e2e/mock_backend.hpp"
#include "e2e/proxy_process.hpp"

namespace tovarlen::e2e {
namespace {


// A chat request of exactly `size` bytes, which the proxy sends on unchanged.
std::string chat_body_of_size(std::size_t size, char filler) {
    const std::string head = R"({"model":"m1","messages":[{"role":"user","content":")";
    const std::string tail = R"("}]})";
    return head + std::string(size - head.size() - tail.size(), filler) + tail;
}

HttpCall chat_call(const ProxyProcess& proxy, std::string body, Protocol protocol) {
    return HttpCall{"POST", proxy.url("/v1/chat/completions"), {"Content-Type: application/json"}, std::move(body),
                    protocol, false};
}

class RequestBodies : public ::testing::TestWithParam<Protocol> {};

TEST_P(RequestBodies, BodiesUpTo32MiBReachTheBackEndWholeTwoAtOnce) {
    MockBackend remote;
    const std::uint16_t port = free_port();
    ProxyProcess proxy(port, config_yaml(port, remote.base_url(), remote.chat_url()));
    const std::string three = chat_body_of_size(3 * kMiB, 'a');
    const std::string thirty_two = chat_body_of_size(32 * kMiB, 'b');

    const std::vector<HttpCall> calls = {chat_call(proxy, three, GetParam()), chat_call(proxy, thirty_two, GetParam())};
    const std::vector<HttpReply> replies =
        GetParam() == Protocol::Http2 ? h2_together(port, calls) : perform_together(calls);
    for (const HttpReply& reply : replies) {
        EXPECT_EQ(reply.status, 200) << reply.error << reply.body;
    }
    std::vector<ReceivedRequest> received = remote.requests();
    ASSERT_EQ(received.size(), 2u);
    if (received[0].body.size() != three.size()) {
        std::swap(received[0], received[1]);
    }
    EXPECT_TRUE(received[0].body == three);
    EXPECT_TRUE(received[1].body == thirty_two);
}

INSTANTIATE_TEST_SUITE_P(Protocols, RequestBodies, ::testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& info) { return info.param == Protocol::Http1 ? "Http1" : "Http2"; });

// With 2 MiB bodies, one HTTP/2 connection's open streams may hold 4 MiB of them: of three
// 1.5 MiB bodies sent at once while the back end takes its time, one is refused.
TEST(RequestBodiesHttp2, OneConnectionsBodiesAreBoundedTogether) {
    MockBackend remote;
    remote.set_script([](ServerConnection& connection, const ReceivedRequest& request) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return answer_json(200, "{}")(connection, request);
    });
    const std::uint16_t port = free_port();
    std::string config = config_yaml(port, remote.base_url(), remote.chat_url());
    config.insert(config.find("server:\n") + 8, "  max_request_body_mib: 2\n");
    ProxyProcess proxy(port, config);

    std::vector<HttpCall> calls;
    for (const char filler : {'a', 'b', 'c'}) {
        calls.push_back(chat_call(proxy, chat_body_of_size(3 * kMiB / 2, filler), Protocol::Http2));
    }
    const std::vector<HttpReply> replies = h2_together(port, calls);
    int refused = 0;
    for (const HttpReply& reply : replies) {
        if (reply.status == 413) {
            ++refused;
            EXPECT_EQ(reply.body, "Failed to buffer the request body: length limit exceeded");
        } else {
            EXPECT_EQ(reply.status, 200) << reply.error;
        }
    }
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(remote.requests().size(), 2u);
    for (const ReceivedRequest& request : remote.requests()) {
        EXPECT_EQ(request.body.size(), 3 * kMiB / 2);
    }
}

// Bodies held while their attempts wait, a primary answering 500 with a retry-after: every attempt
// and every candidate shares the request's one copy (a candidate's model spliced in), so the proxy
// holds about one body per request: the chat bodies encoded again for each model, the client's and
// the last model's never both kept; the Messages ones as they came. Under the thread sanitizer
// memory is not measured.
struct HeldCase {
    const char* name;
    const char* path;
};

class RequestBodiesHeld : public ::testing::TestWithParam<HeldCase> {};

TEST_P(RequestBodiesHeld, ConcurrentBodiesWithAFailingPrimaryAreHeldOnce) {
    if (!kMemoryIsMeasurable) {
        GTEST_SKIP() << "memory is measured in the other builds";
    }
    constexpr std::size_t kRequests = 16;
    constexpr std::size_t kSize = 8 * kMiB;
    const HeldCase& c = GetParam();
    MockBackend primary;
    primary.set_script(answer_json(500, R"({"error":"down"})", {{"retry-after", "1"}}));
    MockBackend secondary;
    secondary.set_script(answer_json(
        200, R"({"id":"a","choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}]})"));
    const auto upstream = [&](const std::string& name, const MockBackend& back_end, const std::string& model) {
        return "  - {name: " + name + ", url: \"" + back_end.base_url() + "\", anthropic_url: \"http://" +
               back_end.authority() + "\", models: [" + model + "]}\n";
    };
    const std::uint16_t port = free_port();
    ProxyProcess proxy(port,
                       config_yaml(port, primary.base_url(), primary.chat_url(),
                                   "upstreams:\n" + upstream("primary", primary, "p-model") +
                                       upstream("secondary", secondary, "s-model") +
                                       "fallbacks:\n  - {match: \"p-*\", models: [s-model]}\n"
                                       "retries: {attempts: 2, max_wait_secs: 5}\n"),
                       {}, kMeasuredMemory);
    const std::size_t before = proxy.peak_resident_bytes();
    std::vector<HttpCall> calls;
    for (std::size_t i = 0; i < kRequests; ++i) {
        std::string body = chat_body_of_size(kSize, static_cast<char>('a' + i));
        body.replace(body.find("m1"), 2, "p-model");
        calls.push_back({"POST", proxy.url(c.path), {"Content-Type: application/json"}, std::move(body),
                         Protocol::Http1, false});
    }
    for (const HttpReply& reply : perform_together(calls)) {
        EXPECT_EQ(reply.status, 200) << reply.error << reply.body;
    }
    const std::size_t grown = proxy.peak_resident_bytes() - before;
    RecordProperty("peak_growth_mib", std::to_string(grown / kMiB));
    // Well under two bodies a request: what a second copy of each would take.
    EXPECT_LT(grown, kRequests * kSize * 7 / 4) << grown / kMiB << " MiB";
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestBodiesHeld,
                         ::testing::Values(HeldCase{"chat", "/v1/chat/completions"},
                                           HeldCase{"messages", "/v1/messages"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovarlen::e2e
