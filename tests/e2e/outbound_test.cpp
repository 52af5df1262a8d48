// What the proxy's outbound client does on the way to a back end: redirects go to the client as
// they came, loopback back ends are never reached through a proxy while other hosts are, and a
// proxy's credentials never reach the log.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "e2e/http_call.hpp"
#include "e2e/mock_backend.hpp"
#include "e2e/proxy_process.hpp"

namespace tovarlen::e2e {
namespace {

class Redirects : public ::testing::TestWithParam<Protocol> {};

TEST_P(Redirects, AreRelayedWithTheirLocationAndNeverFollowed) {
    MockBackend target;
    MockBackend remote;
    const std::uint16_t port = free_port();
    ProxyProcess proxy(port, config_yaml(port, remote.base_url(), remote.chat_url()));
    for (const int status : {301, 302, 307}) {
        remote.set_script(answer_json(status, R"({"moved":true})", {{"Location", target.chat_url()}}));
        for (const char* stream : {"false", "true"}) {
            const HttpReply reply = post_json(
                proxy.url("/v1/chat/completions"),
                R"({"model":"m","stream":)" + std::string(stream) + R"(,"messages":[{"role":"user","content":"why?"}]})",
                {}, GetParam());
            EXPECT_EQ(reply.status, status) << stream;
            EXPECT_EQ(reply.header("location"), target.chat_url()) << status << " " << stream;
            EXPECT_EQ(reply.body, R"({"moved":true})") << status << " " << stream;
        }
    }
    EXPECT_EQ(remote.requests().size(), 6u);
    EXPECT_TRUE(target.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Protocols, Redirects, ::testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& info) { return info.param == Protocol::Http1 ? "Http1" : "Http2"; });

Environment proxied_environment(const std::string& proxy) {
    return {{"NO_COLOR", "1"}, {"http_proxy", proxy}, {"https_proxy", proxy}, {"all_proxy", proxy}};
}

// The proxy variables name a recording listener: the local model and a loopback upstream are
// reached directly, and only a back end of another name goes through it.
TEST(ProxyVariables, LoopbackBackEndsAreReachedDirectly) {
    MockBackend recording;
    recording.set_script(answer_json(200, R"({"via":"proxy"})"));
    MockBackend local;
    local.set_script(answer_json(200, R"({"via":"local"})"));
    MockBackend remote;
    remote.set_script(answer_json(200, R"({"via":"remote"})"));
    const std::uint16_t port = free_port();
    const std::string remote_by_name = "http://localhost:" + remote.authority().substr(10) + "/v1";
    ProxyProcess proxy(port,
                       config_yaml(port, remote_by_name, local.chat_url(),
                                   "upstreams:\n  - {name: far, url: 'http://backend.invalid:9/v1', models: [far]}\n"),
                       {}, proxied_environment("http://" + recording.authority()));

    EXPECT_EQ(post_json(proxy.url("/v1/chat/completions"), R"({"model":"local-model","messages":[]})").body,
              R"({"via":"local"})");
    EXPECT_EQ(post_json(proxy.url("/v1/chat/completions"), R"({"model":"near","messages":[]})").body,
              R"({"via":"remote"})");
    EXPECT_TRUE(recording.requests().empty());

    EXPECT_EQ(post_json(proxy.url("/v1/chat/completions"), R"({"model":"far","messages":[]})").body,
              R"({"via":"proxy"})");
    ASSERT_EQ(recording.requests().size(), 1u);
    EXPECT_EQ(recording.requests()[0].target, "http://backend.invalid:9/v1/chat/completions");
}

// A password of a few bytes in a proxy variable without a scheme, with curl's every line logged.
TEST(ProxyVariables, CredentialsNeverReachTheLog) {
    MockBackend recording;
    const std::uint16_t port = free_port();
    const std::string authority = recording.authority();
    ProxyProcess proxy(port,
                       config_yaml(port, "http://backend.invalid:9/v1", "http://127.0.0.1:9/v1/chat/completions"),
                       {"-l", "trace"}, proxied_environment("agent:pw5!x@" + authority));
    EXPECT_EQ(post_json(proxy.url("/v1/chat/completions"), R"({"model":"m","messages":[]})").status, 200);
    ASSERT_EQ(recording.requests().size(), 1u);
    ASSERT_TRUE(recording.requests()[0].header("proxy-authorization").has_value());
    ASSERT_TRUE(proxy.wait_for_output("Non-stream complete"));
    const std::string log = proxy.out();
    EXPECT_NE(log.find("***@" + authority), std::string::npos) << log;
    EXPECT_EQ(log.find("pw5!x"), std::string::npos) << log;
}

// Sockets the proxy holds open: listening, clients', back ends'.
std::size_t open_sockets(pid_t pid) {
    std::size_t sockets = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:")) {
            ++sockets;
        }
    }
    return sockets;
}

// A back end that closes each connection after its answer leaves pooled connections the proxy
// must let go of (they would sit in CLOSE-WAIT until the next request): after a burst the proxy is
// back to the sockets it held before within a couple of seconds, with no request coming.
TEST(ConnectionPool, ConnectionsTheBackEndClosedAreLetGoWithinSeconds) {
    MockBackend closing;
    closing.set_script([](ServerConnection& connection, const ReceivedRequest& request) {
        answer_json(200, R"({"choices":[]})")(connection, request);
        return false;
    });
    const std::uint16_t port = free_port();
    ProxyProcess proxy(port, config_yaml(port, closing.base_url(), closing.chat_url()));
    const std::size_t idle = open_sockets(proxy.pid());
    std::vector<HttpCall> burst;
    for (int i = 0; i < 100; ++i) {
        burst.push_back({"POST", proxy.url("/v1/chat/completions"), {"Content-Type: application/json"},
                         R"({"model":"m","messages":[]})"});
    }
    // curl sends a request anew when the reused connection it took dies, a few times; under load a
    // few of the burst may find only connections closing in that instant and be answered 502. None
    // is left waiting.
    for (const HttpReply& reply : perform_together(burst)) {
        EXPECT_TRUE(reply.status == 200 || reply.status == 502) << reply.status << " " << reply.error;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (open_sockets(proxy.pid()) > idle && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LE(open_sockets(proxy.pid()), idle);
    EXPECT_EQ(post_json(proxy.url("/v1/chat/completions"), R"({"model":"m","messages":[]})").status, 200);
}

}  // namespace
}  // namespace tovarlen::e2e
