// Back ends that answer too much, too oddly or with bytes meant for the client's screen or
// headers, and credentials written into configured URLs: memory stays bounded, odd answers are
// named for what they are, and nothing leaks into logs, statistics or answers.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "e2e/http_call.hpp"
#include "e2e/mock_backend.hpp"
#include "e2e/proxy_process.hpp"
#include "e2e/stats_reader.hpp"

namespace tovarlen::e2e {
namespace {

using namespace std::chrono_literals;

class HostileBackEnds : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = free_port();
        proxy_ = std::make_unique<ProxyProcess>(port_, config_yaml(port_, remote_.base_url(), local_.chat_url()),
                                                std::vector<std::string>{}, kMeasuredMemory);
    }

    HttpReply chat(const std::string& body) { return post_json(proxy_->url("/v1/chat/completions"), body); }

    MockBackend remote_;
    MockBackend local_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ProxyProcess> proxy_;
};

// Writes zeros under the given head until the proxy hangs up.
MockBackend::Script endless_answer(std::string head, std::atomic<bool>& hung_up) {
    return [head = std::move(head), &hung_up](ServerConnection& connection, const ReceivedRequest&) {
        const std::string piece(kMiB, '0');
        if (connection.write(head)) {
            while (connection.write(piece)) {
            }
        }
        hung_up = true;
        return false;
    };
}

TEST_F(HostileBackEnds, AnAnswerPast64MiBIsABackEndErrorAndMemoryStaysBounded) {
    std::atomic<bool> hung_up{false};
    remote_.set_script(endless_answer("HTTP/1.1 200 OK\r\ncontent-length: 10737418240\r\n\r\n", hung_up));
    const std::size_t before = proxy_->resident_bytes();
    const HttpReply reply = chat(R"({"model":"m","messages":[]})");
    EXPECT_EQ(reply.status, 502);
    EXPECT_NE(reply.body.find("Failed to read upstream response: error reading a body from connection"),
              std::string::npos)
        << reply.body;
    for (auto deadline = std::chrono::steady_clock::now() + 5s; !hung_up && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(hung_up) << "the connection to the back end was not closed";
    // 64 MiB of answer and the string it grew in; a 10 GiB one would take 10 GiB.
    const std::size_t peak = proxy_->peak_resident_bytes();
    if (kMemoryIsMeasurable) {
        EXPECT_LT(peak, before + 200 * kMiB) << (peak - before) / kMiB << " MiB more at the peak";
    }
    EXPECT_EQ(stats_counter(*proxy_, {"remote", "requests"}), 0u);
}

TEST_F(HostileBackEnds, AStreamIsRelayedWhateverItsLengthInFlatMemory) {
    remote_.set_script([](ServerConnection& connection, const ReceivedRequest&) {
        if (!connection.write("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n")) {
            return false;
        }
        const std::string event = "data: " + std::string(65536 - 8, 'e') + "\n\n";
        std::ostringstream chunk;
        chunk << std::hex << event.size() << "\r\n" << event << "\r\n";
        for (int i = 0; i < 4096; ++i) {  // 256 MiB
            if (!connection.write(chunk.str())) {
                return false;
            }
        }
        return connection.write("0\r\n\r\n");
    });
    const std::size_t before = proxy_->resident_bytes();
    std::size_t received = 0;
    EXPECT_TRUE(post_receiving(proxy_->url("/v1/chat/completions"), R"({"model":"m","stream":true,"messages":[]})",
                               Protocol::Http1,
                               [&](std::string_view piece) {
                                   received += piece.size();
                                   return true;
                               },
                               120s));
    EXPECT_EQ(received, 256 * kMiB);
    const std::size_t peak = proxy_->peak_resident_bytes();
    if (kMemoryIsMeasurable) {
        EXPECT_LT(peak, before + 64 * kMiB) << (peak - before) / kMiB << " MiB more at the peak";
    }
}

TEST_F(HostileBackEnds, ALocalRefusalIsReadUpTo64KiBAndLoggedCut) {
    const std::string refusal = "{\"error\":\"" + std::string(10 * 1024 - 12, 'r') + "\"}";
    local_.set_script([&](ServerConnection& connection, const ReceivedRequest& request) {
        if (request.body.find("huge") != std::string::npos) {
            // Says "context", but past 64 KiB: it counts as unreadable, so as empty.
            return connection.write(http_client::testing::http_answer(400, {}, std::string(kMiB, 'x') + " context"));
        }
        return connection.write(http_client::testing::http_answer(400, {}, refusal));
    });
    const HttpReply reply = chat(R"({"model":"local-model","stream":true,"messages":[]})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, refusal);
    EXPECT_TRUE(proxy_->wait_for_output("\u2026 (10240 bytes in all)"));
    const std::string line = "Local LLM 400 (model=local-model): " + refusal.substr(0, 2048) + "\u2026 (10240 bytes in all)\n";
    EXPECT_NE(proxy_->out().find(line), std::string::npos);

    const HttpReply huge = chat(R"({"model":"local-model","stream":true,"messages":[{"role":"user","content":"huge"}]})");
    EXPECT_EQ(huge.status, 400);
    EXPECT_EQ(huge.body, "");
    EXPECT_TRUE(remote_.requests().empty()) << "no fallback on an unreadable refusal";
}

TEST_F(HostileBackEnds, AnAnswerThatIsNoHttpIsADecodeError) {
    remote_.set_script([](ServerConnection& connection, const ReceivedRequest&) {
        connection.write("garbage that is no status line\r\n\r\n");
        return false;
    });
    const HttpReply reply = chat(R"({"model":"m","messages":[]})");
    EXPECT_EQ(reply.status, 502);
    EXPECT_TRUE(proxy_->wait_for_output("Non-stream connect failed (model=m"));
    EXPECT_TRUE(std::regex_search(proxy_->out(), std::regex(R"(connect=false timeout=false\): error decoding response body)")))
        << proxy_->out();
    EXPECT_EQ(proxy_->out().find("builder"), std::string::npos);
}

TEST_F(HostileBackEnds, HeaderValuesWithControlBytesAreNotPassedOn) {
    remote_.set_script(answer_json(429, "{}", {{"x-request-id", "id\x01injected"}, {"retry-after", "2\x7f"}}));
    const HttpReply reply = chat(R"({"model":"m","messages":[]})");
    EXPECT_EQ(reply.status, 429);
    EXPECT_FALSE(reply.has_header("x-tovarlen-request-id"));
    EXPECT_FALSE(reply.has_header("retry-after"));
}

TEST_F(HostileBackEnds, ValuesCannotForgeLogLines) {
    remote_.set_script(answer_json(200, "{}"));
    chat(R"({"model":"m\n2026-01-01T00:00:00.000000Z ERROR forged\u001b[2J","messages":[]})");
    EXPECT_TRUE(proxy_->wait_for_output(
        R"(Chat completion request: model=m\n2026-01-01T00:00:00.000000Z ERROR forged\x1b[2J, messages=0)"));
    EXPECT_EQ(proxy_->out().find("\nforged"), std::string::npos);
    EXPECT_EQ(proxy_->out().find('\x1b'), std::string::npos);
}

TEST(ConfiguredCredentials, UrlUserAndPasswordAreMaskedEverywhere) {
    const std::uint16_t port = free_port();
    const std::uint16_t dead = http_client::testing::closed_port();
    const std::string base = "http://user:secret-password@127.0.0.1:" + std::to_string(dead) + "/v1";
    ProxyProcess proxy(port, config_yaml(port, base, base + "/chat/completions"));
    const HttpReply reply = post_json(proxy.url("/v1/chat/completions"), R"({"model":"m","messages":[]})");
    EXPECT_EQ(reply.status, 502);
    EXPECT_NE(reply.body.find("http://***@127.0.0.1:" + std::to_string(dead)), std::string::npos) << reply.body;
    EXPECT_TRUE(proxy.wait_for_output("Non-stream connect failed"));
    const std::string stats = get(proxy.url("/stats")).body;
    EXPECT_NE(stats.find(R"("upstream":"http://***@127.0.0.1)"), std::string::npos) << stats;
    EXPECT_NE(stats.find(R"("local_llm":"http://***@127.0.0.1)"), std::string::npos) << stats;
    for (const std::string& text : {reply.body, stats, proxy.out()}) {
        EXPECT_EQ(text.find("secret-password"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace tovarlen::e2e
