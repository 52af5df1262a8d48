// Clients that try to make the proxy spend its keys, memory or connections: pages of other
// origins, names that rebind to loopback, header and body floods, silent and slow connections,
// and request framing meant to hide a second request.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/h2_frames.hpp"
#include "e2e/http_call.hpp"
#include "e2e/mock_backend.hpp"
#include "e2e/proxy_process.hpp"
#include "e2e/raw_socket.hpp"
#include "e2e/stats_reader.hpp"

namespace tovarlen::e2e {
namespace {

using namespace std::chrono_literals;

class HostileClients : public ::testing::Test {
protected:
    // Starts the proxy with `server_keys` added to its server section.
    void start(const std::string& server_keys = "") {
        port_ = free_port();
        std::string config = config_yaml(port_, remote_.base_url(), remote_.chat_url());
        config.insert(config.find("server:\n") + 8, server_keys);
        proxy_ = std::make_unique<ProxyProcess>(port_, config, std::vector<std::string>{}, kMeasuredMemory);
    }

    HttpReply call(const std::string& method, const std::string& path, std::vector<std::string> headers,
                   Protocol protocol = Protocol::Http1) {
        std::optional<std::string> body;
        if (method == "POST") {
            headers.push_back("Content-Type: application/json");
            body = R"({"model":"m","messages":[]})";
        }
        return perform(HttpCall{method, proxy_->url(path), std::move(headers), body, protocol});
    }

    MockBackend remote_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ProxyProcess> proxy_;
};

TEST_F(HostileClients, PagesOfOtherOriginsAreRefusedBeforeAnything) {
    remote_.set_script(answer_json(200, "{}"));
    start("  allowed_origins: [\"https://app.example.com\"]\n");
    for (const Protocol protocol : {Protocol::Http1, Protocol::Http2}) {
        for (const std::string origin : {"https://evil.example", "null"}) {
            for (const std::string method : {"OPTIONS", "POST", "GET"}) {
                const HttpReply reply = call(method, method == "GET" ? "/stats" : "/v1/chat/completions",
                                             {"Origin: " + origin, "Access-Control-Request-Method: POST"}, protocol);
                EXPECT_EQ(reply.status, 403) << origin << " " << method;
                EXPECT_FALSE(reply.has_header("access-control-allow-origin")) << origin << " " << method;
                EXPECT_NE(reply.body.find("server.allowed_origins"), std::string::npos) << reply.body;
            }
        }
        for (const std::string origin : {"http://localhost:5173", "http://127.0.0.1:3000", "https://app.example.com"}) {
            const HttpReply preflight = call("OPTIONS", "/v1/chat/completions", {"Origin: " + origin});
            EXPECT_EQ(preflight.status, 200) << origin;
            EXPECT_EQ(preflight.header("access-control-allow-origin"), "*") << origin;
            const HttpReply reply = call("POST", "/v1/chat/completions", {"Origin: " + origin}, protocol);
            EXPECT_EQ(reply.status, 200) << origin;
        }
    }
    // Only the six allowed requests reached the handler and the back end.
    EXPECT_EQ(stats_counter(*proxy_, {"requests_processed"}), 6u);
    EXPECT_EQ(remote_.requests().size(), 6u);
    EXPECT_TRUE(proxy_->wait_for_output(
        R"(WARN ThreadId()"));
    EXPECT_TRUE(proxy_->wait_for_output(
        R"(tovarlen::server: Refused POST "/v1/chat/completions": origin "https://evil.example" is not allowed (see server.allowed_origins))"));
}

TEST_F(HostileClients, ALoopbackBindAnswersOnlyToItsOwnHostNames) {
    remote_.set_script(answer_json(200, "{}"));
    start("  allowed_hosts: [\"tovarlen.internal\"]\n");
    struct Case {
        std::string host;
        long status;
    };
    const Case cases[] = {{"localhost:1234", 200},     {"127.0.0.1", 200}, {"[::1]:8080", 200},
                          {"tovarlen.internal:80", 200}, {"rebound.evil.example", 403}};
    for (const Protocol protocol : {Protocol::Http1, Protocol::Http2}) {
        for (const Case& c : cases) {
            const HttpReply reply = call("POST", "/v1/chat/completions", {"Host: " + c.host}, protocol);
            EXPECT_EQ(reply.status, c.status) << c.host;
            if (c.status == 403) {
                EXPECT_NE(reply.body.find("server.allowed_hosts"), std::string::npos);
            }
        }
    }
    // An HTTP/1.0 request may come without a host.
    RawConnection raw(port_);
    raw.send("GET /health HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(raw.read_until_closed());
    EXPECT_EQ(split_responses(raw.received()).at(0).status, 200);
    EXPECT_EQ(remote_.requests().size(), 8u);
}

TEST_F(HostileClients, RequestFramingThatCouldHideARequestIsRefusedAndClosed) {
    remote_.set_script(answer_json(200, "{}"));
    start();
    const std::string hidden = "GET /stats HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (const std::string framing :
         {"Transfer-Encoding: gzip\r\n", "Transfer-Encoding: gzip, chunked\r\n",
          "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
          "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"}) {
        RawConnection raw(port_);
        raw.send("POST /health HTTP/1.1\r\nHost: localhost\r\n" + framing + "\r\n0\r\n\r\n" + hidden);
        EXPECT_TRUE(raw.read_until_closed()) << framing;
        const auto responses = split_responses(raw.received());
        ASSERT_EQ(responses.size(), 1u) << framing << raw.received();
        EXPECT_EQ(responses[0].status, 400) << framing;
    }
    // Plain chunked framing still works.
    RawConnection raw(port_);
    raw.send("POST /health HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + hidden);
    EXPECT_TRUE(raw.read_until([](const std::string& got) { return split_responses(got).size() == 2; }));
}

// Decoded, this header block is ~450 MB: one 4,000-byte header stored in the HPACK table and then
// referred to with one byte, over and over, in a HEADERS frame and CONTINUATION frames.
TEST_F(HostileClients, AnHpackBombIsCountedNotKept) {
    start();
    const std::size_t before = proxy_->resident_bytes();
    RawConnection raw(port_);
    // A literal added to the table: new name "x-bomb", value of 4,000 bytes (127 + 33 + 30 * 128).
    const std::string stored = std::string("\x40\x06") + "x-bomb" + "\x7f\xa1\x1e" + std::string(4000, 'b');
    std::string frames = h2::kPreface + h2::settings();
    frames += h2::frame(h2::kHeaders, h2::kEndStream, 1,
                        h2::request_head("GET", "/health") + stored + std::string(12000, '\xbe'));
    for (int i = 0; i < 6; ++i) {
        frames += h2::frame(h2::kContinuation, i == 5 ? h2::kEndHeaders : 0, 1, std::string(16000, '\xbe'));
    }
    raw.send(frames, 20s);
    // The stream is refused (431) or the connection ended; either way nothing was kept.
    EXPECT_TRUE(raw.read_until(
        [](const std::string& got) {
            const auto types = h2::frame_types(got);
            return types && std::find_if(types->begin(), types->end(), [](int t) {
                                return t == h2::kHeaders || t == h2::kGoaway || t == h2::kRstStream;
                            }) != types->end();
        },
        30s));
    if (kMemoryIsMeasurable) {
        EXPECT_LT(proxy_->peak_resident_bytes(), before + 64 * kMiB);
    }
    EXPECT_EQ(perform(HttpCall{"GET", proxy_->url("/health"), {}, std::nullopt, Protocol::Http2}).status, 200);
}

// Four connections, each opening 128 streams that start a body and never end it, sending 32 MiB
// of it. With 2 MiB bodies a connection holds at most 4 MiB of them and refuses the streams past
// that; unbounded, the four would hold 128 MiB. The allowance covers the bodies' growth and the
// allocator's caches.
TEST_F(HostileClients, UnfinishedHttp2BodiesAreBoundedPerConnection) {
    start("  max_request_body_mib: 2\n");
    const std::size_t before = proxy_->resident_bytes();
    std::vector<std::unique_ptr<RawConnection>> connections;
    const std::string chunk(16384, 'x');
    for (int c = 0; c < 4; ++c) {
        auto raw = std::make_unique<RawConnection>(port_);
        std::string frames = h2::kPreface + h2::settings();
        for (std::uint32_t stream = 1; stream < 256; stream += 2) {
            frames += h2::frame(h2::kHeaders, h2::kEndHeaders, stream, h2::request_head("POST", "/v1/chat/completions"));
        }
        raw->send(frames);
        // Pushes 256 KiB of body on every stream, or until the proxy stops taking them.
        for (int round = 0; round < 16; ++round) {
            std::string data;
            for (std::uint32_t stream = 1; stream < 256; stream += 2) {
                data += h2::frame(h2::kData, 0, stream, chunk);
            }
            if (!raw->send(data, 1s)) {
                break;
            }
        }
        connections.push_back(std::move(raw));
    }
    std::this_thread::sleep_for(500ms);
    const std::size_t held = proxy_->resident_bytes() - std::min(before, proxy_->resident_bytes());
    if (kMemoryIsMeasurable) {
        EXPECT_LT(held, 4 * 24 * kMiB) << held / kMiB << " MiB held by 4 connections";
    }
    EXPECT_EQ(perform(HttpCall{"GET", proxy_->url("/health"), {}, std::nullopt, Protocol::Http2}).status, 200);
}

// With limits of 2 s for a head and for a body's silence and 3 s for an idle connection, every
// kind of stalled connection is closed about on time; one that keeps sending is served.
TEST_F(HostileClients, SilentAndSlowConnectionsAreClosedOnTime) {
    start("  client_header_timeout_secs: 2\n  client_body_timeout_secs: 2\n  keepalive_timeout_secs: 3\n");
    struct Case {
        std::string what;
        std::function<void(RawConnection&)> act;  // what the client does before it falls silent
        std::chrono::milliseconds expected;          // when the proxy closes, counted from the start
    };
    const std::vector<Case> cases = {
        {"silent connection", [](RawConnection&) {}, 2000ms},
        {"a head at one byte every half second",
         [](RawConnection& raw) {
             for (char c : std::string("GET /health HTTP/1.1\r\nHost: localhost\r\nX-Slow: aaaaaaaaaaa")) {
                 if (!raw.send(std::string(1, c))) {
                     return;
                 }
                 std::this_thread::sleep_for(500ms);
             }
         },
         2000ms},
        {"idle keep-alive",
         [](RawConnection& raw) {
             raw.send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
             raw.read_until("healthy");
         },
         3000ms},
        {"a body that stalls",
         [](RawConnection& raw) { raw.send("POST /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nabc"); },
         2000ms},
        {"an idle HTTP/2 connection", [](RawConnection& raw) { raw.send(h2::kPreface + h2::settings()); }, 3000ms},
        {"an HTTP/2 header block that stops between frames",
         [](RawConnection& raw) {
             raw.send(h2::kPreface + h2::settings() + h2::frame(h2::kHeaders, 0, 1, h2::request_head("GET", "/health")));
         },
         2000ms},
    };
    std::vector<std::future<std::chrono::milliseconds>> closed;
    for (const Case& c : cases) {
        closed.push_back(std::async(std::launch::async, [this, &c] {
            RawConnection raw(port_);
            const auto start = std::chrono::steady_clock::now();
            c.act(raw);
            raw.read_until_closed(15s);
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        }));
    }
    // A body that keeps coming, a byte every 300 ms for 4.5 s, is read to its end.
    RawConnection steady(port_);
    std::string body(15, 's');
    steady.send("POST /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 15\r\nConnection: close\r\n\r\n");
    for (char c : body) {
        std::this_thread::sleep_for(300ms);
        steady.send(std::string(1, c));
    }
    EXPECT_TRUE(steady.read_until("healthy"));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto took = closed[i].get();
        EXPECT_GE(took, cases[i].expected - 200ms) << cases[i].what;
        EXPECT_LT(took, cases[i].expected + 2500ms) << cases[i].what;
    }
}

// A stalled HTTP/2 body is reset after the body limit while its connection goes on.
TEST_F(HostileClients, AStalledHttp2BodyIsResetAlone) {
    start("  client_body_timeout_secs: 1\n");
    RawConnection raw(port_);
    raw.send(h2::kPreface + h2::settings() +
             h2::frame(h2::kHeaders, h2::kEndHeaders, 1, h2::request_head("POST", "/v1/chat/completions")) +
             h2::frame(h2::kData, 0, 1, "{\"model\""));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(raw.read_until(
        [](const std::string& got) {
            const auto types = h2::frame_types(got);
            return types && std::count(types->begin(), types->end(), h2::kRstStream) == 1;
        },
        5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_FALSE(raw.closed());
}

// Out of descriptors, the listener pauses and serves again once they return.
TEST_F(HostileClients, RunningOutOfDescriptorsPausesAcceptingOnly) {
#ifdef TOVARLEN_PIPE_HUNGRY_SANITIZER
    GTEST_SKIP() << "the undefined-behaviour checker fails on its own without descriptors";
#endif
    start();
    rlimit tight{64, 64};
    ASSERT_EQ(::prlimit(proxy_->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
    std::vector<std::unique_ptr<RawConnection>> hogs;
    for (int i = 0; i < 100; ++i) {
        hogs.push_back(std::make_unique<RawConnection>(port_));
        hogs.back()->send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
    }
    const auto answered = std::count_if(hogs.begin(), hogs.end(), [](const auto& raw) { return raw->read_until("healthy", 200ms); });
    EXPECT_LT(answered, 100) << "the descriptor limit was not reached";
    hogs.clear();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(perform(HttpCall{"GET", proxy_->url("/health"), {}, std::nullopt, Protocol::Http1}).status, 200);
    EXPECT_EQ(perform(HttpCall{"GET", proxy_->url("/health"), {}, std::nullopt, Protocol::Http2}).status, 200);
}

}  // namespace
}  // namespace tovarlen::e2e
