// Back ends that trickle or never end their heads and trailers, clients that leave after a stray
// byte or pipeline a second request, model names without number, compressed answers, and a log file
// that cannot be written: each stays bounded in time and memory, and nothing is lost in silence.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/http_call.hpp"
#include "e2e/mock_backend.hpp"
#include "e2e/proxy_process.hpp"
#include "e2e/raw_socket.hpp"

namespace tovarlen::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The proxy with a silence limit of two seconds for its back ends.
class BoundedPeers : public ::testing::Test {
protected:
    // Tests call this themselves, since they differ in config and environment. Until then proxy_
    // is null, so chat() and metric() must not be used before it.
    void start(const std::string& extra = "", const Environment& env = kMeasuredMemory) {
        port_ = free_port();
        // remote_ stands in for both the upstream and the local model, so a chat request ends
        // there whichever route it takes.
        std::string config = config_yaml(port_, remote_.base_url(), remote_.chat_url(), extra);
        // 25 is the length of the text being replaced. If config_yaml stopped writing exactly this
        // text, find would give npos and replace would throw std::out_of_range.
        config.replace(config.find("upstream_timeout_secs: 10"), 25, "upstream_timeout_secs: 2");
        proxy_ = std::make_unique<ProxyProcess>(port_, config, std::vector<std::string>{}, env);
    }

    // How long a chat request took, and whether its answer came whole (a break reads as an error).
    struct Outcome {
        std::chrono::milliseconds took;
        HttpReply reply;
    };
    Outcome chat(bool stream) {
        // A steady clock cannot jump when the system time is set, which the time limits in these
        // tests rely on.
        const auto start = Clock::now();
        HttpReply reply = post_json(proxy_->url("/v1/chat/completions"),
                                    std::string(R"({"model":"m","stream":)") + (stream ? "true" : "false") +
                                        R"(,"messages":[]})");
        return {std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start), std::move(reply)};
    }

    // The name must fill the line from its start up to a space, so a longer name or one with
    // labels does not match. An absent metric gives an empty string.
    std::string metric(const std::string& name) {
        const std::string all = get(proxy_->url("/metrics")).body;
        const std::size_t at = all.find("\n" + name + " ");
        // With "\nfoo 12\n" and the name foo, at is 0, the value starts at 5, the next line break
        // is at 7, and the length is 7 - 0 - 3 - 2 = 2, which gives "12".
        return at == std::string::npos ? "" : all.substr(at + name.size() + 2, all.find('\n', at + 1) - at - name.size() - 2);
    }

    MockBackend remote_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ProxyProcess> proxy_;
};

// A chunked answer whose body ends at once and whose trailer section then never ends: one line
// of `line_bytes` every `gap`.
MockBackend::Script endless_trailers(std::size_t line_bytes, std::chrono::milliseconds gap,
                                     std::shared_ptr<std::atomic<bool>> hung_up) {
    // The captures are copies, because the script runs on the back end's thread after this
    // function has returned.
    return [=](ServerConnection& connection, const ReceivedRequest& request) {
        const bool stream = request.body.find("\"stream\":true") != std::string::npos;
        const std::string body = stream ? "data: {\"choices\":[]}\n\n" : "{}";
        std::ostringstream head;
        // Chunk sizes are written in hex: the event of 22 bytes is announced as 16. The zero chunk
        // ends the body and opens the trailer section, which only an empty line could close, and
        // none is ever sent.
        head << "HTTP/1.1 200 OK\r\ncontent-type: " << (stream ? "text/event-stream" : "application/json")
             << "\r\ntransfer-encoding: chunked\r\n\r\n"
             << std::hex << body.size() << "\r\n" << body << "\r\n0\r\n";
        if (connection.write(head.str())) {
            // The loop has no count of its own. It runs until a write fails because the proxy
            // closed the connection, and that is what hung_up then reports.
            for (int n = 0; connection.write("x-t" + std::to_string(n) + ": " + std::string(line_bytes, 't') + "\r\n"); ++n) {
                std::this_thread::sleep_for(gap);
            }
        }
        *hung_up = true;
        return false;
    };
}

// The flood tests the limit on size and the drip the limit on time. Each is run for a plain and
// for a streaming answer, because the two fail in different ways.
TEST_F(BoundedPeers, AnEndlessTrailerSectionEndsBySizeOrSilence) {
    start();
    for (const bool stream : {false, true}) {
        // A flood: ended at 256 KiB of trailers, as a break of the answer.
        // The back end's thread may outlive this iteration: what it sets is shared.
        const auto hung_up = std::make_shared<std::atomic<bool>>(false);
        // A line takes about 1,032 bytes with its name and line end, so the limit of 256 KiB is
        // reached after some 254 lines, without any pause.
        remote_.set_script(endless_trailers(1024, 0ms, hung_up));
        const std::size_t before = proxy_->resident_bytes();
        const Outcome flood = chat(stream);
        // A stream's status has gone to the client before the trailers fail, so a broken
        // connection is the only honest sign left. A plain answer is still held back and can
        // become a 502.
        if (stream) {
            EXPECT_FALSE(flood.reply.error.empty()) << "the stream's end must not be made up";
        } else {
            EXPECT_EQ(flood.reply.status, 502);
        }
        // Ending before the silence limit of two seconds shows that the size ended the flood, not
        // the clock.
        EXPECT_LT(flood.took, 2000ms) << stream;
        // The client may have its answer before the back end's next write fails, so the flag is
        // awaited for up to five seconds.
        for (const auto deadline = Clock::now() + 5s; !*hung_up && Clock::now() < deadline;) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(*hung_up) << "the back end's connection was not closed";
        if (kMemoryIsMeasurable) {
            // The allowance of 16 MiB is far above the trailer limit but still catches a proxy
            // that goes on collecting what it reads.
            EXPECT_LT(proxy_->peak_resident_bytes(), before + 16 * kMiB) << stream;
        }
        // A drip: a line every half second is no progress; ended after the limit, before twice it.
        remote_.set_script(endless_trailers(16, 500ms, std::make_shared<std::atomic<bool>>(false)));
        // Lines come every 500 ms, well inside the limit of two seconds. If each of them restarted
        // the timer, this request would never end.
        const Outcome drip = chat(stream);
        EXPECT_GE(drip.took, 2000ms) << stream;
        EXPECT_LT(drip.took, 4000ms) << stream;
        if (stream) {
            EXPECT_FALSE(drip.reply.error.empty());
        } else {
            EXPECT_EQ(drip.reply.status, 502);
        }
    }
}

TEST_F(BoundedPeers, ATrickledHeadEndsAtTheLimit) {
    start();
    // Builds a script that sends `first`, then `each` once a second, ten times at most. The pauses
    // are shorter than the silence limit, so only a limit on the head as a whole can end the wait.
    const auto trickle = [](std::string first, std::string each) {
        // The inner lambda copies both strings, since the parameters are gone by the time the back
        // end runs it.
        return [=](ServerConnection& connection, const ReceivedRequest&) {
            if (!connection.write(first)) {
                return false;
            }
            for (int n = 0; n < 10; ++n) {
                std::this_thread::sleep_for(1s);
                if (!connection.write(each)) {
                    return false;
                }
            }
            return false;
        };
    };
    // The first case never finishes its head. The second sends complete heads, but 1xx answers are
    // interim and a final one must still follow, so they must not count as progress either.
    const std::pair<std::string, MockBackend::Script> cases[] = {
        {"a header line a second", trickle("HTTP/1.1 200 OK\r\n", "x-slow: 1\r\n")},
        {"a 102 Processing a second", trickle("HTTP/1.1 102 Processing\r\n\r\n", "HTTP/1.1 102 Processing\r\n\r\n")},
    };
    for (const auto& [what, script] : cases) {
        remote_.set_script(script);
        for (const bool stream : {false, true}) {
            const Outcome outcome = chat(stream);
            // No final head has arrived, so nothing has gone to the client yet, and a streaming
            // request can still get a proper 502.
            EXPECT_EQ(outcome.reply.status, 502) << what;
            // The lower bound leaves 100 ms of slack below the limit. The upper one is far below
            // the ten seconds the script could last.
            EXPECT_GE(outcome.took, 1900ms) << what;
            EXPECT_LT(outcome.took, 4000ms) << what;
        }
    }
}

TEST_F(BoundedPeers, AHangUpIsNoticedWhateverTheClientSentBefore) {
    start();
    // The flags are shared pointers copied into the script, so the back end's thread can set them
    // however long it runs.
    const auto saw_close = std::make_shared<std::atomic<bool>>(false);
    const auto closed_at = std::make_shared<std::atomic<long long>>(0);
    remote_.set_script([=](ServerConnection& connection, const ReceivedRequest&) {
        // The chunk holds "data:\n", six bytes. The answer is left open after it, so the proxy is
        // in the middle of a stream when the client goes.
        connection.write("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n"
                         "6\r\ndata:\n\r\n");
        *saw_close = connection.wait_peer_closed(10s);
        *closed_at = Clock::now().time_since_epoch().count();
        return false;
    });
    const std::string body = R"({"model":"m","stream":true,"messages":[]})";
    {
        RawConnection raw(port_);
        // The line break after the body lies outside Content-Length. It stays unread in front of
        // the hang-up, and the proxy must notice the close all the same.
        raw.send("POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body + "\r\n");
        // Waiting for the first bytes makes sure that the stream is being relayed before the block
        // ends and the connection is closed.
        ASSERT_TRUE(raw.read_until("data:"));
    }
    const long long client_closed = Clock::now().time_since_epoch().count();
    for (const auto deadline = Clock::now() + 5s; !*saw_close && Clock::now() < deadline;) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(*saw_close);
    // One second is less than the silence limit of two, so a close this early comes from the
    // client's leaving and not from a timeout.
    EXPECT_LT(std::chrono::nanoseconds(*closed_at - client_closed), 1s);
    // The gauge may fall a little after the back end's connection closes, so it is polled. The
    // final check then reports the last value.
    for (const auto deadline = Clock::now() + 5s; metric("tovarlen_requests_in_flight") != "0" && Clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(metric("tovarlen_requests_in_flight"), "0");
}

// The counterpart of the hang-up test: bytes after the first body may also be a real request from
// a client that is still there, and must not be taken for a departure.
TEST_F(BoundedPeers, APipelinedSecondRequestIsStillAnswered) {
    start();
    remote_.set_script(answer_stream(200, {"data: {\"a\":1}\n\n", "data: [DONE]\n\n"}));
    const std::string body = R"({"model":"m","stream":true,"messages":[]})";
    const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                                "application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    RawConnection raw(port_);
    // Both requests go out in one send, so the second can be waiting while the first is still
    // being streamed.
    raw.send(request + "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
    // HTTP/1.1 answers pipelined requests in order. Once the health answer is here, the whole
    // stream must stand before it in what was received.
    EXPECT_TRUE(raw.read_until("\"status\":\"healthy\"")) << raw.received();
    EXPECT_NE(raw.received().find("data: [DONE]"), std::string::npos);
}

TEST_F(BoundedPeers, ModelNamesAreBoundedAcrossWorkers) {
    // NO_COLOR asks for plain output, so that the warning can be searched for as one unbroken
    // text.
    start("", {{"NO_COLOR", "1"}});
    remote_.set_script(answer_json(200, R"({"usage":{"prompt_tokens":1,"completion_tokens":1}})"));
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        // t is copied because the loop changes it. The other captures are references, which is
        // sound since the threads are joined before the test goes on.
        clients.emplace_back([&, t] {
            // Thread t takes t, t + 8, t + 16 and so on, so the eight threads together send each
            // number from 0 to 1099 once.
            for (int i = t; i < 1100; i += 8) {
                const HttpReply reply = post_json(proxy_->url("/v1/chat/completions"),
                                                  R"({"model":"model-)" + std::to_string(i) + R"(","messages":[]})");
                EXPECT_EQ(reply.status, 200);
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    // A name of a mebibyte is cut at 256 bytes, before a character that would not fit whole.
    const std::string long_name = std::string(255, 'n') + "\u00e9" + std::string(kMiB, 'x');
    // The cut falls inside the two bytes of the accented letter, at 255 + 2 = 257, so the whole
    // letter is dropped and 255 bytes remain.
    EXPECT_EQ(post_json(proxy_->url("/v1/chat/completions"), R"({"model":")" + long_name + R"(","messages":[]})").status,
              200);
    const std::string stats = get(proxy_->url("/stats")).body;
    // Takes the text from "per_model" up to "remote". This relies on the order in which /stats
    // writes its keys, and it keeps the totals under "remote" out of the count below.
    const std::string per_model = stats.substr(stats.find("\"per_model\":"), stats.find("\"remote\":") - stats.find("\"per_model\":"));
    std::size_t names = 0;
    for (std::size_t at = per_model.find("{\"input_tokens\""); at != std::string::npos;
         at = per_model.find("{\"input_tokens\"", at + 1)) {
        ++names;
    }
    // A thousand names of their own and the one entry "(other)".
    EXPECT_EQ(names, 1001u);
    // The table is full before the long name is sent, so "(other)" gets 1,100 - 1,000 + 1 = 101
    // requests of one input token each.
    EXPECT_NE(per_model.find("\"(other)\":{\"input_tokens\":101,"), std::string::npos);
    EXPECT_EQ(stats.find(std::string(256, 'n')), std::string::npos);
    EXPECT_LT(stats.size(), 300 * 1024u);  // 1,001 names, each with its tokens and its cost
    EXPECT_TRUE(proxy_->wait_for_output("1000 model names are counted already: requests for other models are counted "
                                        "as \"(other)\""));
    // Grouping names loses no tokens: the total still covers all 1,101 requests.
    EXPECT_NE(stats.find("\"remote\":{\"bypass_requests\":0,\"input_tokens\":1101,"), std::string::npos);
}

TEST_F(BoundedPeers, ACompressedAnswerIsRelayedWithItsEncoding) {
    start("", {{"NO_COLOR", "1"}});
    // The length is given because the data contains zero bytes, and the constructor without a
    // length would stop at the first one.
    const std::string gzipped("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\xae\x05\x00\x43\xbf\xa6\xa3\x02\x00\x00\x00", 22);
    remote_.set_script(answer_json(200, gzipped, {{"content-encoding", "gzip"}}));
    // Two requests are needed to show below that the second adds no further warning.
    for (int i = 0; i < 2; ++i) {
        const HttpReply reply = post_json(proxy_->url("/v1/chat/completions"), R"({"model":"m","messages":[]})");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("content-encoding"), "gzip");
        EXPECT_EQ(reply.body, gzipped);
    }
    // The proxy asks for an uncompressed answer. This back end compresses all the same, and the
    // bytes must then pass unchanged with the header that explains them.
    EXPECT_EQ(remote_.requests()[0].header("accept-encoding"), "identity");
    ASSERT_TRUE(proxy_->wait_for_output("answers with content-encoding \"gzip\""));
    const std::string log = proxy_->out();
    // Equal first and last positions mean a single occurrence. The ASSERT above rules out that
    // both are npos.
    EXPECT_EQ(log.find("content-encoding"), log.rfind("content-encoding")) << "one warning per back end";
}

// system_clock counts from the Unix epoch in UTC, so the local time zone has no effect. The
// zero-padded date must match the suffix the proxy gives its log file, or the test would prepare
// the wrong path.
std::string utc_today() {
    const auto days = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    const std::chrono::year_month_day date{days};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()));
    return text;
}

// The day's log file is a link to /dev/full, then a file again: every request is answered, the
// failure and the recovery are told once each on standard error, the lost lines are counted, and
// no half line is written.
TEST_F(BoundedPeers, ALogFileThatFailsLosesLinesNotRequests) {
    remote_.set_script(answer_json(200, "{}"));
    const TempDir logs;
    const std::filesystem::path day_file = logs.path() / ("tovarlen.log." + utc_today());
    // On Linux /dev/full can be opened, but writes to it fail with "No space left on device". The
    // link must exist before the proxy starts, so that its first log lines already fail.
    std::filesystem::create_symlink("/dev/full", day_file);
    const std::uint16_t port = free_port();
    ProxyProcess proxy(port, config_yaml(port, remote_.base_url(), remote_.chat_url(),
                                         "logging:\n  file: \"" + (logs.path() / "tovarlen.log").string() + "\"\n"));
    const std::filesystem::path stderr_file = proxy.dir().path() / "stderr.txt";
    // A file that cannot be opened reads as an empty string, so polling may start before the file
    // exists.
    const auto read = [](const std::filesystem::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto wait_for = [&](const std::string& text) {
        // The pause is the loop's step expression: the file is checked at once, then every 50 ms
        // for up to ten seconds.
        for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
            if (read(stderr_file).find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(post_json(proxy.url("/v1/chat/completions"), R"({"model":"m","messages":[]})").status, 200);
    }
    EXPECT_TRUE(wait_for("tovarlen: cannot write the log file " + day_file.string() + " (No space left on device)"));
    // This removes the link and not the device. The proxy must then open the path anew to get a
    // regular file, and the next requests give it lines to write.
    std::filesystem::remove(day_file);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(post_json(proxy.url("/v1/chat/completions"), R"({"model":"m","messages":[]})").status, 200);
    }
    EXPECT_TRUE(wait_for("tovarlen: the log file " + day_file.string() + " is written again; "));
    const std::string errors = read(stderr_file);
    // Ten requests ran, yet each message must appear once. The waits above have shown that both
    // are there, so equal positions mean exactly one.
    EXPECT_EQ(errors.find("cannot write the log file"), errors.rfind("cannot write the log file")) << errors;
    EXPECT_EQ(errors.find("is written again"), errors.rfind("is written again")) << errors;
    const std::string metrics = get(proxy.url("/metrics")).body;
    // How many lines are lost depends on timing, so the test only rules out a count of zero.
    EXPECT_EQ(metrics.find("tovarlen_log_lines_lost_total 0\n"), std::string::npos) << metrics;
    const std::string written = read(day_file);
    EXPECT_NE(written.find("Chat completion request"), std::string::npos);
    // A line cut off by the failure and carried over, or one written in part, would show as a file
    // that does not end in a line break.
    EXPECT_TRUE(written.ends_with("\n"));
    // Shows that the lines went to a new regular file under the same name and not through the old
    // link.
    EXPECT_FALSE(std::filesystem::is_symlink(day_file));
}

}  // namespace
}  // namespace tovarlen::e2e
