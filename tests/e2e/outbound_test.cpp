// What the proxy's outbound client does on the way to a back end: redirects go to the client as
// they came, loopback back ends are never reached through a proxy while other hosts are, and a
// proxy's credentials never reach the log.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tovarlen::e2e
