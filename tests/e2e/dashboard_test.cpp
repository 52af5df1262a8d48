// The dashboard's surface end to end: its page's headers and who may read its feeds, the live
// feed's snapshot and requests, its eight seats, a viewer that never reads, and the dashboard off.
// What the page draws is tested in a browser (tests/browser).

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <thread>

#include "e2e/http_call.hpp"
#include "e2e/mock_backend.hpp"
#include "e2e/proxy_process.hpp"
#include "e2e/raw_socket.hpp"

namespace tovarlen::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAnswer =
    R"({"id":"c1","model":"big-coder","choices":[{"index":0,"message":{"role":"assistant","content":"ok"},)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2}})";

class Dashboard : public ::testing::Test {
protected:
    // `server` is added to the server's section, `extra` to the configuration.
    void start(const std::string& extra = "", const std::string& server = "",
               const Environment& env = {{"NO_COLOR", "1"}}) {
        back_end_.set_script(answer_json(200, std::string(kAnswer)));
        port_ = free_port();
        std::string config = config_yaml(port_, back_end_.base_url(), back_end_.chat_url(), extra);
        config.insert(config.find("server:\n") + 8, server);
        proxy_ = std::make_unique<ProxyProcess>(port_, config, std::vector<std::string>{}, env);
    }

    HttpReply chat(const std::string& model) {
        return post_json(proxy_->url("/v1/chat/completions"),
                         R"({"model":")" + model + R"(","messages":[{"role":"user","content":"hi"}]})");
    }

    // A viewer of the live feed over a connection of its own, once its answer's head has come.
    std::unique_ptr<RawConnection> viewer(std::optional<int> receive_buffer = std::nullopt) {
        auto connection = std::make_unique<RawConnection>(port_, receive_buffer);
        connection->send("GET /ui/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n");
        connection->read_until("\r\n\r\n");
        return connection;
    }

    HttpReply ask(const std::string& method, const std::string& path, std::vector<std::string> headers, Protocol protocol) {
        return perform(HttpCall{method, proxy_->url(path), std::move(headers), std::nullopt, protocol, false});
    }

    MockBackend back_end_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ProxyProcess> proxy_;
};

TEST_F(Dashboard, ThePageAndItsFeedsServeThisMachinesPageOnly) {
    start();
    // A line of its own after the start line, once the port is open.
    EXPECT_TRUE(proxy_->wait_for_output("Starting TOVARLEN proxy server on 127.0.0.1:" + std::to_string(port_) + "\n"));
    EXPECT_TRUE(proxy_->wait_for_output("tovarlen::server: Dashboard at http://127.0.0.1:" + std::to_string(port_) +
                                        "/ui\n"));
    const std::string own_origin = "Origin: http://127.0.0.1:" + std::to_string(port_);
    struct Case {
        std::string method;
        std::string path;
        std::vector<std::string> headers;
        long status;
        std::string content_type;
    };
    const Case cases[] = {
        {"GET", "/ui", {}, 200, "text/html; charset=utf-8"},
        {"HEAD", "/ui", {}, 200, "text/html; charset=utf-8"},
        {"GET", "/ui/app.js", {}, 200, "text/javascript; charset=utf-8"},
        {"GET", "/ui/app.css", {}, 200, "text/css; charset=utf-8"},
        {"GET", "/ui/icon.svg", {}, 200, "image/svg+xml"},
        {"GET", "/ui/history?days=7", {own_origin}, 200, "application/json"},
        {"GET", "/ui/history?days=0", {}, 400, "application/json"},
        {"GET", "/ui/nothing", {}, 404, "application/json"},
        {"GET", "/ui/", {}, 404, "application/json"},
        {"POST", "/ui", {}, 405, "application/json"},
        {"OPTIONS", "/ui/events", {"Access-Control-Request-Method: GET"}, 405, "application/json"},
        // Another page of this machine may use the API, not the dashboard's feeds.
        {"GET", "/ui/events", {"Origin: http://localhost:3000"}, 403, "application/json"},
        {"GET", "/ui/history", {"Origin: http://127.0.0.1:1"}, 403, "application/json"},
        {"GET", "/ui/events", {"Origin: null"}, 403, "application/json"},
    };
    for (const Protocol protocol : {Protocol::Http1, Protocol::Http2}) {
        for (const Case& c : cases) {
            const HttpReply reply = ask(c.method, c.path, c.headers, protocol);
            const std::string what = c.method + " " + c.path + (protocol == Protocol::Http2 ? " over HTTP/2" : "");
            EXPECT_EQ(reply.status, c.status) << what << ": " << reply.body;
            EXPECT_EQ(reply.header("content-type"), c.content_type) << what;
            EXPECT_FALSE(reply.has_header("access-control-allow-origin")) << what;
            const std::string policy = reply.header("content-security-policy");
            EXPECT_NE(policy.find("default-src 'none'; script-src 'self'; style-src 'self';"), std::string::npos) << what;
            EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << what;
            EXPECT_EQ(reply.header("x-content-type-options"), "nosniff") << what;
        }
    }
    // The API keeps its cross-origin headers.
    EXPECT_TRUE(get(proxy_->url("/health")).has_header("access-control-allow-origin"));
}

TEST_F(Dashboard, TheFeedShowsRequestsFinishedWhileWatchedOnly) {
    start();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(chat("unwatched").status, 200);
    }
    auto first = viewer();
    ASSERT_TRUE(first->read_until("\n\n", 5s)) << first->received();
    ASSERT_TRUE(first->read_until("event: snapshot\ndata: {", 5s)) << first->received();
    ASSERT_TRUE(first->read_until("}\n\n", 5s)) << first->received();
    EXPECT_NE(first->received().find(R"("requests":[]})"), std::string::npos) << first->received();
    EXPECT_NE(first->received().find(R"("backends":[{"name":"default","state":"up","last_error":""},)"),
              std::string::npos);
    EXPECT_NE(first->received().find("content-type: text/event-stream"), std::string::npos);

    ASSERT_EQ(chat("<img src=x onerror=alert(1)>").status, 200);
    ASSERT_TRUE(first->read_until("event: requests\ndata: [{", 5s)) << first->received();
    ASSERT_TRUE(first->read_until("}]\n\n", 5s)) << first->received();
    const std::string& seen = first->received();
    EXPECT_NE(seen.find(R"("model_asked":"<img src=x onerror=alert(1)>")"), std::string::npos) << seen;
    EXPECT_NE(seen.find(R"("model_reported":"big-coder")"), std::string::npos) << seen;
    EXPECT_NE(seen.find(R"("tokens":{"fresh_input":3,"output":2,"cache_read":0,"cache_write":0})"), std::string::npos);
    EXPECT_EQ(seen.find("unwatched"), std::string::npos);

    // A viewer that comes later is shown what the first saw.
    auto second = viewer();
    ASSERT_TRUE(second->read_until("}]}\n\n", 5s)) << second->received();
    EXPECT_NE(second->received().find(R"("model_asked":"<img src=x onerror=alert(1)>")"), std::string::npos);
}

TEST_F(Dashboard, EightViewersAtMostAndASeatComesBackWhenOneLeaves) {
    start();
    std::vector<std::unique_ptr<RawConnection>> viewers;
    for (int i = 0; i < 8; ++i) {
        viewers.push_back(viewer());
        ASSERT_TRUE(viewers.back()->read_until("event: snapshot", 5s)) << i;
    }
    const HttpReply ninth = get(proxy_->url("/ui/events"));
    EXPECT_EQ(ninth.status, 503);
    EXPECT_NE(ninth.body.find("The dashboard has 8 viewers already: close one of its pages"), std::string::npos);
    viewers.pop_back();
    // The seat is free once the proxy has noticed the viewer left.
    bool seated = false;
    for (auto deadline = std::chrono::steady_clock::now() + 20s; !seated && std::chrono::steady_clock::now() < deadline;) {
        auto next = viewer();
        seated = next->received().starts_with("HTTP/1.1 200");
        if (!seated) {
            std::this_thread::sleep_for(100ms);
        }
    }
    EXPECT_TRUE(seated);
}

TEST_F(Dashboard, AViewerThatNeverReadsIsDroppedAndHoldsBoundedMemory) {
    if (!kMemoryIsMeasurable) {
        GTEST_SKIP() << "memory is measured in the other builds";
    }
    // A client that stops taking its answer is dropped after the body time-out.
    start("", "  client_body_timeout_secs: 2\n", kMeasuredMemory);
    auto stalled = viewer(4096);  // takes nothing after the head
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(chat("warm-up-model-with-a-longish-name").status, 200);
    }
    // Lines of 1.5 kB, more than the kernel's buffers hold (4 MiB at most on the proxy's side).
    const std::size_t before = proxy_->resident_bytes();
    for (int i = 0; i < 4000; ++i) {
        ASSERT_EQ(chat(std::string(240, 'm') + std::to_string(i % 10)).status, 200);
    }
    const std::size_t after = proxy_->resident_bytes();
    EXPECT_LT(after, before + 8 * 1024 * 1024) << before << " -> " << after;
    std::this_thread::sleep_for(3s);  // past the time-out, in case the requests went faster
    EXPECT_TRUE(stalled->read_until_closed(10s));
    EXPECT_NE(stalled->received().find("event: snapshot"), std::string::npos);
}

// A page left open does not hold a stop for its grace: its feed ends at once.
TEST_F(Dashboard, AStopEndsTheFeeds) {
    start();
    auto open_page = viewer();
    ASSERT_TRUE(open_page->read_until("event: snapshot", 5s));
    proxy_->send_signal(SIGTERM);
    EXPECT_EQ(proxy_->wait_for_exit(5s), 0);  // the grace is 10 s
    EXPECT_TRUE(open_page->read_until_closed(1s));
}

TEST_F(Dashboard, OffAnswersNotFound) {
    start("ui:\n  enabled: false\n");
    EXPECT_TRUE(proxy_->wait_for_output("Starting TOVARLEN proxy server on 127.0.0.1:" + std::to_string(port_) + "\n"));
    // As any path outside the table: the cross-origin headers, the preflight, the "Not found" line.
    for (const std::string path : {"/ui", "/ui/events", "/ui/history", "/ui/app.js"}) {
        const HttpReply reply = get(proxy_->url(path));
        EXPECT_EQ(reply.status, 404) << path;
        EXPECT_NE(reply.body.find("The dashboard is off (ui.enabled is false)"), std::string::npos) << reply.body;
        EXPECT_EQ(reply.header("access-control-allow-origin"), "*") << path;
        EXPECT_FALSE(reply.has_header("content-security-policy")) << path;
        EXPECT_TRUE(proxy_->wait_for_output("Not found: \"GET\" \"" + path + "\"")) << path;
    }
    const HttpReply preflight = ask("OPTIONS", "/ui/events", {}, Protocol::Http1);
    EXPECT_EQ(preflight.status, 200);
    EXPECT_EQ(preflight.header("access-control-allow-methods"), "GET,POST,OPTIONS");
}

}  // namespace
}  // namespace tovarlen::e2e
