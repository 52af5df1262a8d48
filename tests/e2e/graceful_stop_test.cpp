// A stop on SIGTERM or SIGINT that loses nothing: exchanges under way end or are cut at the
// grace's end, and every request has its ledger line and its log lines before the exit.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/http_call.hpp"
#include "e2e/ledger_reader.hpp"
#include "e2e/mock_backend.hpp"
#include "e2e/proxy_process.hpp"

namespace tovarlen::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

class GracefulStop : public ::testing::Test {
protected:
    // Whole answers at once; streams send one event and then hold until the proxy lets go.
    GracefulStop() {
        back_end_.set_script([this](ServerConnection& connection, const ReceivedRequest& request) {
            if (request.body.find("\"stream\":true") == std::string::npos) {
                if (request.body.find("slow") != std::string::npos) {
                    std::this_thread::sleep_for(700ms);
                }
                return answer_json(200, R"({"usage":{"prompt_tokens":3,"completion_tokens":1}})")(connection, request);
            }
            const std::string event = "data: {\"choices\":[]}\n\n";
            connection.write("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n" +
                             (std::ostringstream() << std::hex << event.size()).str() + "\r\n" + event + "\r\n");
            ++streams_held_;
            connection.wait_peer_closed(60s);
            return false;
        });
    }

    void start(int grace_secs, const std::string& extra = "") {
        const std::uint16_t port = free_port();
        std::string config = config_yaml(port, back_end_.base_url(), back_end_.chat_url(), extra);
        config.insert(config.find("server:\n") + 8, "  shutdown_grace_secs: " + std::to_string(grace_secs) + "\n");
        proxy_ = std::make_unique<ProxyProcess>(port, config);
    }

    // Streams whose first event has reached their client, each held open by the back end; half of
    // them over HTTP/2.
    std::vector<std::thread> open_streams(int count, std::atomic<int>& received) {
        std::vector<std::thread> clients;
        for (int i = 0; i < count; ++i) {
            clients.emplace_back([this, &received, protocol = i % 2 == 0 ? Protocol::Http1 : Protocol::Http2] {
                bool first = true;
                post_receiving(proxy_->url("/v1/chat/completions"),
                               R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"hi"}]})",
                               protocol,
                               [&](std::string_view) {
                                   if (std::exchange(first, false)) {
                                       ++received;
                                   }
                                   return true;
                               },
                               60s);
            });
        }
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while ((received < count || streams_held_ < count) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        return clients;
    }

    std::string errors() const {
        std::ifstream in(proxy_->dir().path() / "stderr.txt", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    MockBackend back_end_;
    std::atomic<int> streams_held_{0};
    std::unique_ptr<ProxyProcess> proxy_;
};

// 1,000 answered requests and 10 streams held open: SIGTERM stops accepting, the streams are cut
// when the grace ends, and the process exits 0 with a ledger line for each of the 1,010 requests
// and the line of every answer in the day's log file.
TEST_F(GracefulStop, ASignalLosesNoRequest) {
    start(1, "logging:\n  file: \"tovarlen.log\"\n");
    std::atomic<int> answered{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&] {
            for (int i = 0; i < 250; ++i) {
                if (post_json(proxy_->url("/v1/chat/completions"), R"({"model":"gpt-4o","messages":[]})").status ==
                    200) {
                    ++answered;
                }
            }
        });
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    ASSERT_EQ(answered, 1000);
    std::atomic<int> received{0};
    std::vector<std::thread> streams = open_streams(10, received);
    ASSERT_EQ(received, 10);

    const auto signalled = std::chrono::steady_clock::now();
    proxy_->send_signal(SIGTERM);
    EXPECT_EQ(proxy_->wait_for_exit(20s), 0) << errors();
    const auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_GE(took, 1s);  // the streams had their grace
    EXPECT_LT(took, 10s);
    for (std::thread& stream : streams) {
        stream.join();
    }
    EXPECT_EQ(ledger_lines(*proxy_).size(), 1010u);
    std::string log;
    for (const auto& entry : fs::directory_iterator(proxy_->dir().path())) {
        if (entry.path().filename().string().starts_with("tovarlen.log.")) {
            std::ifstream in(entry.path(), std::ios::binary);
            log += std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    EXPECT_EQ(count_of(log, "Non-stream complete (model=gpt-4o"), 1000u);
    EXPECT_NE(log.find("Stopping on signal 15: no new connections"), std::string::npos) << log;
    EXPECT_NE(log.find("Cutting 10 connections still open"), std::string::npos);
    EXPECT_NE(log.find("Stopped serving"), std::string::npos);
}

// An idle server stops at once; while streams are held, a second signal ends the grace at once,
// still with every ledger line.
TEST_F(GracefulStop, ASecondSignalEndsTheGraceAtOnce) {
    start(60);
    std::atomic<int> received{0};
    std::vector<std::thread> streams = open_streams(3, received);
    ASSERT_EQ(received, 3);
    proxy_->send_signal(SIGINT);
    EXPECT_EQ(proxy_->wait_for_exit(500ms), -1);  // the streams have their grace
    const auto signalled = std::chrono::steady_clock::now();
    proxy_->send_signal(SIGINT);
    EXPECT_EQ(proxy_->wait_for_exit(10s), 0) << errors();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s);
    for (std::thread& stream : streams) {
        stream.join();
    }
    EXPECT_EQ(ledger_lines(*proxy_).size(), 3u);
    EXPECT_NE(proxy_->out().find("A second signal: stopping now"), std::string::npos);

    start(60);
    const auto idle = std::chrono::steady_clock::now();
    proxy_->send_signal(SIGTERM);
    EXPECT_EQ(proxy_->wait_for_exit(10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - idle, 3s);
}

// A request under way when the signal comes is answered in full within the grace, over both
// protocols, and its line in the ledger is that of an answer.
TEST_F(GracefulStop, ExchangesUnderWayEndWithinTheGrace) {
    start(30);
    std::vector<HttpCall> calls;
    for (const Protocol protocol : {Protocol::Http1, Protocol::Http2}) {
        calls.push_back(HttpCall{"POST", proxy_->url("/v1/chat/completions"), {"Content-Type: application/json"},
                                 R"({"model":"gpt-4o","messages":[{"role":"user","content":"slow"}]})", protocol});
    }
    std::vector<HttpReply> replies;
    std::thread callers([&] { replies = perform_together(calls); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (back_end_.requests().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    proxy_->send_signal(SIGTERM);
    EXPECT_EQ(proxy_->wait_for_exit(10s), 0) << errors();
    callers.join();
    ASSERT_EQ(replies.size(), 2u);
    for (const HttpReply& reply : replies) {
        EXPECT_EQ(reply.status, 200) << reply.error;
        EXPECT_EQ(reply.body, R"({"usage":{"prompt_tokens":3,"completion_tokens":1}})");
    }
    EXPECT_EQ(ledger_lines(*proxy_).size(), 2u);
    EXPECT_EQ(proxy_->out().find("Cutting"), std::string::npos);
}

// Requests waiting out a back-off when the stop comes wait no longer: each gets the last answer it
// had, as it came, within the grace, and its ledger line says so.
TEST(GracefulStopDuringBackOff, WaitingRequestsGetTheirLastAnswerWithinTheGrace) {
    MockBackend primary;
    const std::string busy = R"({"error":{"message":"try later"}})";
    primary.set_script(answer_json(503, busy, {{"retry-after", "20"}}));
    const std::uint16_t port = free_port();
    std::string config = config_yaml(port, primary.base_url(), primary.chat_url(),
                                     "upstreams:\n  - {name: primary, url: \"" + primary.base_url() +
                                         "\", models: [p-model]}\nretries: {attempts: 3, max_wait_secs: 30}\n");
    config.insert(config.find("server:\n") + 8, "  shutdown_grace_secs: 3\n");
    ProxyProcess proxy(port, config);
    constexpr int kWaiting = 20;
    std::vector<std::thread> clients;
    std::vector<HttpReply> replies(kWaiting);
    for (int i = 0; i < kWaiting; ++i) {
        clients.emplace_back([&, i] {
            replies[static_cast<std::size_t>(i)] = post_json(proxy.url("/v1/chat/completions"),
                                                             R"({"model":"p-model","messages":[]})", {},
                                                             i % 2 == 0 ? Protocol::Http1 : Protocol::Http2);
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (primary.requests().size() < kWaiting && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(primary.requests().size(), static_cast<std::size_t>(kWaiting));  // each now waits 20 s
    const auto stop = std::chrono::steady_clock::now();
    proxy.send_signal(SIGTERM);
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 3s);
    for (const HttpReply& reply : replies) {
        EXPECT_EQ(reply.status, 503) << reply.error;
        EXPECT_EQ(reply.body, busy);
        EXPECT_EQ(reply.header("retry-after"), "20");
    }
    EXPECT_EQ(proxy.wait_for_exit(10s), 0);
    const std::vector<std::string> lines = ledger_lines(proxy, kWaiting);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kWaiting));
    for (const std::string& line : lines) {
        EXPECT_NE(line.find(R"("status":503)"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace tovarlen::e2e
