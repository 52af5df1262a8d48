// Failover end to end, over both protocols, against a primary back end that misbehaves on purpose
// and a secondary that answers: what each back end saw, what the client got, and what the ledger
// line, /stats and /metrics say of it.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "e2e/h2_client.hpp"
#include "e2e/http_call.hpp"
#include "e2e/ledger_reader.hpp"
#include "e2e/mock_backend.hpp"
#include "e2e/proxy_process.hpp"

namespace tovarlen::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The protocol of a request. A test picks it to choose the path and body it sends, and the mock
// back ends work it out again from what arrives, so that one script can answer all three.
enum class Api { Chat, Messages, Responses };

std::string path_of(Api api) {
    switch (api) {
        case Api::Chat: return "/v1/chat/completions";
        case Api::Messages: return "/v1/messages";
        case Api::Responses: return "/v1/responses";
    }
    // Reached only by a value outside the enumerators; each named one returns above.
    return "";
}

// A plain text match on the compact spelling: "stream": true with a space would count as a whole
// request. It works on what the proxy forwards, so it relies on the body keeping the form that the
// tests write.
bool streams(const ReceivedRequest& request) {
    return request.body.find("\"stream\":true") != std::string::npos;
}

// Looks for the end of the path anywhere in the target, so it does not matter what base path a
// back end is configured with. Whatever is neither messages nor responses counts as chat.
Api api_of(const ReceivedRequest& request) {
    if (request.target.find("/messages") != std::string::npos) {
        return Api::Messages;
    }
    return request.target.find("/responses") != std::string::npos ? Api::Responses : Api::Chat;
}

// `count` events of the request's protocol, each with 3 input and 2 output tokens at its end.
std::vector<std::string> events_of(Api api, int count) {
    std::vector<std::string> events;
    // Leaves room for the closing entry: a count of 3 gives the texts w0 and w1 and then the
    // usage. A count of 1 or less gives the closing entry alone.
    for (int i = 0; i + 1 < count; ++i) {
        switch (api) {
            case Api::Chat:
                events.push_back("data: {\"choices\":[{\"delta\":{\"content\":\"w" + std::to_string(i) + "\"}}]}\n\n");
                break;
            case Api::Messages:
                events.push_back("event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":"
                                 "{\"type\":\"text_delta\",\"text\":\"w" + std::to_string(i) + "\"}}\n\n");
                break;
            case Api::Responses:
                events.push_back("event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\","
                                 "\"delta\":\"w" + std::to_string(i) + "\"}\n\n");
                break;
        }
    }
    // The usage comes only in this last entry, so a stream cut earlier carries no token counts.
    // For chat and messages the entry holds two events, the usage and the end marker, which
    // therefore go out together.
    switch (api) {
        case Api::Chat:
            events.push_back("data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":2}}\n\n"
                             "data: [DONE]\n\n");
            break;
        case Api::Messages:
            events.push_back("event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"input_tokens\":3,"
                             "\"output_tokens\":2}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
            break;
        case Api::Responses:
            events.push_back("event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":"
                             "{\"usage\":{\"input_tokens\":3,\"output_tokens\":2}}}\n\n");
            break;
    }
    return events;
}

// The counts equal those at the end of a stream, 3 in and 2 out, under the field names of each
// protocol. The ledger check can then expect the same output count for whole and streamed answers.
std::string whole_of(Api api) {
    switch (api) {
        case Api::Chat: return R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2}})";
        case Api::Messages: return R"({"type":"message","usage":{"input_tokens":3,"output_tokens":2}})";
        case Api::Responses: return R"({"object":"response","usage":{"input_tokens":3,"output_tokens":2}})";
    }
    return "";
}

// Frames data as one HTTP/1.1 chunk, its length in hexadecimal: 26 bytes start with "1a". The data
// must not be empty, since a chunk of length 0 ends the body.
std::string chunk(const std::string& data) {
    std::ostringstream out;
    out << std::hex << data.size() << "\r\n" << data << "\r\n";
    return out.str();
}

// Chunked encoding is what makes a cut visible: a connection that closes before the zero-length
// chunk has ended in the middle of the answer.
const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";

// A good answer to whatever was asked: whole or streamed, in the request's protocol.
bool answer_well(ServerConnection& connection, const ReceivedRequest& request) {
    const Api api = api_of(request);
    if (!streams(request)) {
        // answer_json builds a script, which is run at once on this connection.
        return answer_json(200, whole_of(api))(connection, request);
    }
    std::string answer = kStreamHead;
    for (const std::string& event : events_of(api, 3)) {
        answer += chunk(event);
    }
    // The zero-length chunk marks the stream as complete; this is the difference from cut_stream.
    return connection.write(answer + "0\r\n\r\n");
}

// A stream whose first `sent` of 60 events go out, then the connection ends (or stalls).
MockBackend::Script cut_stream(int sent, bool stall) {
    // Captures by value, because the script runs long after cut_stream has returned.
    return [=](ServerConnection& connection, const ReceivedRequest& request) {
        // The list has 60 entries, so sent may not exceed 60. With fewer, the closing entry with
        // the usage stays unsent.
        const std::vector<std::string> events = events_of(api_of(request), 60);
        connection.write(kStreamHead);
        for (int i = 0; i < sent; ++i) {
            connection.write(chunk(events[i]));
        }
        if (stall) {
            // Keeps the connection open and silent until the proxy gives up. The 20 s are far
            // beyond the proxy's 3 s limit, so it is the proxy that ends the stall.
            connection.wait_peer_closed(20s);
        }
        // The connection ends here without the zero-length chunk, so the proxy can tell that the
        // answer is incomplete.
        return false;
    };
}

// The script for the n-th request (0 first) the primary sees.
using Nth = std::function<bool(int n, ServerConnection&, const ReceivedRequest&)>;

// One fault of the primary with all that must follow from it. The fields are filled by position in
// the table, so their order matters; the two limits may be left out and then allow anything from 0
// to 10 s.
struct Scenario {
    std::string name;
    Api api;
    bool stream;
    Nth primary;
    // A broken stream still has 200 here, because the head had gone to the client before the
    // fault.
    long status;            // what the client gets
    bool broken = false;    // the client sees the answer end abnormally
    int primary_saw;        // requests each back end saw
    int secondary_saw;
    std::vector<std::string> attempts;  // "upstream:status:error" of each attempt in the ledger line
    std::chrono::milliseconds at_least{0};
    std::chrono::milliseconds at_most{10'000};
};

// Runs the proxy between a client, which speaks the protocol given as the parameter, and two mock
// back ends. A test first calls set_primary and then start, since requests run whatever script is
// set at that moment. The script can be replaced while the proxy runs; the secondary's can too,
// but only after start, which sets it back to good answers.
class Failover : public ::testing::TestWithParam<Protocol> {
protected:
    void start(int attempts = 2) {
        primary_.set_script([this](ServerConnection& connection, const ReceivedRequest& request) {
            // Numbers the requests from 0 since the last set_primary. The counter is atomic, so
            // requests on different threads get different numbers.
            const int n = primary_count_++;
            Nth script;
            {
                // The lock covers only the copy of the script. Running the script under it would
                // block other requests and set_primary for as long as a stalling script waits, up
                // to 20 s.
                std::lock_guard lock(mutex_);
                primary_times_.push_back(Clock::now());
                script = primary_script_;
            }
            return script(n, connection, request);
        });
        secondary_.set_script(answer_well);
        port_ = free_port();
        // The default back end points at closed ports. A request wrongly routed there fails, so it
        // cannot pass for an answer of the primary or the secondary.
        std::string config =
            config_yaml(port_, "http://127.0.0.1:" + std::to_string(http_client::testing::closed_port()) + "/v1",
                        "http://127.0.0.1:" + std::to_string(http_client::testing::closed_port()) + "/v1/chat/completions",
                        "upstreams:\n"
                        "  - {name: primary, url: \"" + primary_.base_url() + "\", anthropic_url: \"http://" +
                            primary_.authority() + "\", api_key: pk-key-primary, models: [p-model]}\n"
                        "  - {name: secondary, url: \"" + secondary_.base_url() + "\", anthropic_url: \"http://" +
                            secondary_.authority() + "\", api_key: sk-key-secondary, models: [s-model]}\n"
                        "fallbacks:\n  - {match: \"p-*\", models: [s-model]}\n"
                        "retries: {attempts: " + std::to_string(attempts) + ", max_wait_secs: 3}\n"
                        "health: {failures: 3, cooldown_secs: 2}\n");
        // Shortens the limits so that faults show quickly: 3 s overall and 1 s to the first byte.
        // The searched line has to appear in this exact form in what config_yaml returns;
        // otherwise find gives npos and replace throws.
        config.replace(config.find("  upstream_timeout_secs: 10\n"), 27,
                       "  upstream_timeout_secs: 3\n  first_byte_timeout_secs: 1\n");
        proxy_ = std::make_unique<ProxyProcess>(port_, config);
    }

    HttpReply ask(Api api, bool stream, const std::string& model = "p-model") {
        std::string body = R"({"model":")" + model + R"(","max_tokens":5)";
        body += stream ? R"(,"stream":true)" : "";
        // Only chat gets a messages list; for the other two the object is closed right after the
        // common fields. The mock back ends need no more than the path and the stream flag.
        body += api == Api::Chat ? R"(,"messages":[{"role":"user","content":"explain this code"}]})" : "}";
        // A broken stream ends in a reset: what came before it must reach the test.
        return perform_keeping_broken_streams(
            HttpCall{"POST", proxy_->url(path_of(api)), {"Content-Type: application/json"}, body, GetParam()});
    }

    // Writes each attempt in the form the scenarios use, with "-" for null: a reset before any
    // status gives primary:-:reset, a success primary:200:-.
    static std::vector<std::string> attempts_of(const json::object& line) {
        std::vector<std::string> attempts;
        for (const json::value& attempt : line.at("attempts").as_array()) {
            const json::object& a = attempt.as_object();
            attempts.push_back(std::string(a.at("upstream").as_string()) + ":" +
                               (a.at("status").is_null() ? "-" : std::to_string(a.at("status").as_int64())) + ":" +
                               (a.at("error").is_null() ? "-" : std::string(a.at("error").as_string())));
        }
        return attempts;
    }

    std::string metrics() const { return get(proxy_->url("/metrics")).body; }

    void set_primary(Nth script) {
        std::lock_guard lock(mutex_);
        // Starting again from 0 makes first_then_well treat the next request as the first, and
        // lets a test count only what came after this call.
        primary_count_ = 0;
        primary_times_.clear();
        primary_script_ = std::move(script);
    }

    std::atomic<int> primary_count_{0};
    std::mutex mutex_;  // for the script and the times, which the back end's threads use
    Nth primary_script_;
    std::vector<Clock::time_point> primary_times_;
    // After what their scripts use, so that they are gone, their threads joined, before it goes.
    MockBackend primary_;
    MockBackend secondary_;
    std::uint16_t port_ = 0;
    // Declared last and so destroyed first: the proxy is gone before the back ends it talks to.
    std::unique_ptr<ProxyProcess> proxy_;
};

// Adapts a script that takes no request number, so that it plays the same fault every time.
Nth always(MockBackend::Script script) {
    return [script](int, ServerConnection& connection, const ReceivedRequest& request) {
        return script(connection, request);
    };
}

// A fault that goes away: request 0 gets the given script, every later one a good answer. A retry
// on the same back end therefore succeeds.
Nth first_then_well(MockBackend::Script first) {
    return [first](int n, ServerConnection& connection, const ReceivedRequest& request) {
        return n == 0 ? first(connection, request) : answer_well(connection, request);
    };
}

// Breaks the connection before any byte of an answer, so the attempt has an error but no status.
bool reset(ServerConnection& connection, const ReceivedRequest&) {
    connection.reset();
    return false;
}

// Waits until the proxy drops the connection. The 20 s only bound the wait; the proxy's first-byte
// limit of 1 s comes long before.
bool never_answer(ServerConnection& connection, const ReceivedRequest&) {
    connection.wait_peer_closed(20s);
    return false;
}

// The head goes out at once and the first event 2.5 s later. With a limit of 1 s this fails only
// if the proxy waits for a byte of the body and does not take the head as the first byte.
bool late_first_byte(ServerConnection& connection, const ReceivedRequest& request) {
    connection.write(kStreamHead);
    std::this_thread::sleep_for(2500ms);
    return answer_well(connection, request);
}

TEST_P(Failover, EachFaultIsWonOrEndsAbnormally) {
    // Both refusals are a 400, so the status cannot decide. Another model may have a longer
    // context, so the first moves on to the next candidate, while the filtered one is the final
    // answer.
    const std::string context_refusal =
        R"({"error":{"message":"This model's maximum context length is 8192 tokens. However, your messages resulted in 9000 tokens.","code":"context_length_exceeded"}})";
    const std::string content_filter =
        R"({"error":{"message":"The response was filtered due to the prompt triggering content management policy.","code":"content_filter"}})";
    // With two attempts per back end, a persistent 429, 503 or reset reaches the primary twice
    // before the secondary is asked. A time-out is not repeated, so the primary sees one request,
    // and the limits of 900 ms and 2500 ms enclose the single wait of 1 s. Once part of a stream
    // has reached the client there is no second attempt: the answer ends abnormally and the
    // secondary sees nothing.
    const Scenario scenarios[] = {
        {"429 with retry-after 2: retried after 2 s", Api::Chat, false,
         first_then_well(answer_json(429, "{}", {{"retry-after", "2"}})), 200, false, 2, 0,
         {"primary:429:429", "primary:200:-"}, 2000ms, 6000ms},
        {"429 without retry-after, persistent: bounded, then the next candidate", Api::Messages, true,
         always(answer_json(429, "{}")), 200, false, 2, 1, {"primary:429:429", "primary:429:429", "secondary:200:-"}},
        {"500 once: retried", Api::Responses, false, first_then_well(answer_json(500, "{}")), 200, false, 2, 0,
         {"primary:500:500", "primary:200:-"}},
        {"503 for good: the next candidate", Api::Chat, true, always(answer_json(503, "{}")), 200, false, 2, 1,
         {"primary:503:503", "primary:503:503", "secondary:200:-"}},
        {"reset before the head: retried, then the next candidate", Api::Messages, false, always(reset), 200, false, 2,
         1, {"primary:-:reset", "primary:-:reset", "secondary:200:-"}},
        {"no answer at all: the next candidate within the first-byte limit", Api::Responses, true, always(never_answer),
         200, false, 1, 1, {"primary:-:timeout", "secondary:200:-"}, 900ms, 2500ms},
        {"the first stream byte late: the next candidate", Api::Chat, true, always(late_first_byte), 200, false, 1, 1,
         {"primary:-:timeout", "secondary:200:-"}, 900ms, 2500ms},
        {"a stream cut after 40 of 60 events: an abnormal end", Api::Messages, true, always(cut_stream(40, false)),
         200, true, 1, 0, {"primary:200:-"}},
        {"a stream that stalls: an abnormal end", Api::Responses, true, always(cut_stream(5, true)), 200, true, 1, 0,
         {"primary:200:-"}},
        {"a context-length 400: the next candidate, the first not retried", Api::Chat, false,
         always(answer_json(400, context_refusal)), 200, false, 1, 1, {"primary:400:context_length", "secondary:200:-"}},
        {"a content-filter 400: relayed, nothing else tried", Api::Messages, false,
         always(answer_json(400, content_filter)), 400, false, 1, 0, {"primary:400:-"}},
        {"a whole answer's head late: the next candidate", Api::Responses, false, always(never_answer), 200, false, 1,
         1, {"primary:-:timeout", "secondary:200:-"}, 900ms, 2500ms},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        set_primary(s.primary);
        // The secondary lives through all the scenarios and its list keeps growing, so only the
        // difference belongs to this one.
        const std::size_t secondary_before = secondary_.requests().size();
        start();
        const auto began = Clock::now();
        const HttpReply reply = ask(s.api, s.stream);
        const auto took = Clock::now() - began;
        EXPECT_EQ(reply.status, s.status) << reply.body;
        // The client must notice a cut or stalled stream. A clean end here would mean that an
        // incomplete answer passed for a whole one.
        EXPECT_EQ(!reply.error.empty(), s.broken) << reply.error;
        EXPECT_GE(took, s.at_least);
        EXPECT_LE(took, s.at_most);
        if (!s.broken && s.status == 200) {
            EXPECT_NE(reply.body.find("2"), std::string::npos);
            // The header is sent only if more than one attempt was made, and then holds their
            // number: primary twice and secondary once gives 3.
            EXPECT_EQ(reply.has_header("x-tovarlen-attempts"), s.attempts.size() > 1);
            if (s.attempts.size() > 1) {
                EXPECT_EQ(reply.header("x-tovarlen-attempts"), std::to_string(s.attempts.size()));
            }
        }
        EXPECT_EQ(primary_count_, s.primary_saw);
        EXPECT_EQ(secondary_.requests().size() - secondary_before, static_cast<std::size_t>(s.secondary_saw));
        const std::vector<json::object> lines = ledger_objects(*proxy_, 1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(attempts_of(lines[0]), s.attempts);
        // The last attempt is the one the client was answered from, so it decides which back end
        // and model the ledger must name. The model asked for stays p-model even when the
        // secondary answers with s-model.
        const bool by_secondary = s.attempts.back().starts_with("secondary");
        EXPECT_EQ(lines[0].at("upstream").as_string(), by_secondary ? "secondary" : "primary");
        EXPECT_EQ(lines[0].at("model_routed").as_string(), by_secondary ? "s-model" : "p-model");
        EXPECT_EQ(lines[0].at("model_asked").as_string(), "p-model");
        // Left out for broken streams, which end before the usage, and for refusals, which have
        // none.
        if (!s.broken && s.status == 200) {
            EXPECT_EQ(lines[0].at("tokens").as_object().at("output").as_int64(), 2);
        }
        const std::string counted = metrics();
        if (s.attempts.size() > 1) {
            const std::string first = s.attempts.front();
            // Takes what follows the last colon: primary:429:429 gives 429, primary:-:timeout
            // gives timeout. The counter stands at 1 even when the primary failed twice before the
            // secondary answered, so it does not count each failed attempt.
            const std::string reason = first.substr(first.rfind(':') + 1);
            EXPECT_NE(counted.find("tovarlen_failovers_total{reason=\"" + reason + "\"} 1\n"), std::string::npos)
                << counted;
        }
        // Requests to a back end's anthropic_url are counted under a name of their own,
        // primary/anthropic for the primary.
        const std::string back_end =
            std::string(by_secondary ? "secondary" : "primary") + (s.api == Api::Messages ? "/anthropic" : "");
        // An answer is counted as such whatever comes of it: the relayed 400 and the streams that
        // break off after their head are included.
        EXPECT_NE(counted.find("tovarlen_attempts_total{backend=\"" + back_end + "\",outcome=\"answered\"} 1\n"),
                  std::string::npos)
            << counted;
        if (s.name.starts_with("429 with retry-after")) {
            std::lock_guard lock(mutex_);
            ASSERT_EQ(primary_times_.size(), 2u);
            // Measured between arrivals at the back end, which shows that the wait lay between the
            // two attempts and not somewhere else in the request.
            EXPECT_GE(primary_times_[1] - primary_times_[0], 2s);
        }
        // Ends this proxy so that the next scenario starts with a new ledger, counters at zero and
        // no back end marked as failing.
        proxy_.reset();
    }
}

// Refusals read to judge them go to the client as they came: a stream's with the event stream's
// headers, a long one whole; and a 429 that asks to wait longer than is waited for, when no
// candidate is left, with its status, retry-after and body.
TEST_P(Failover, RefusalsReachTheClientAsTheyCame) {
    // More than 100 KiB, so a proxy that passed on only the beginning it had read to judge the
    // refusal would fail the comparison of the body.
    const std::string filtered = R"({"error":{"message":"filtered )" + std::string(100 * 1024, 'x') + R"("}})";
    set_primary(always(answer_json(400, filtered)));
    start();
    const HttpReply stream = ask(Api::Chat, true);
    EXPECT_EQ(stream.status, 400);
    // The back end answered with plain JSON, but the client had asked for a stream and gets the
    // stream's content type with the refusal's own status and body.
    EXPECT_EQ(stream.header("content-type"), "text/event-stream");
    EXPECT_EQ(stream.body, filtered);
    EXPECT_TRUE(proxy_->wait_for_output("Stream upstream returned non-2xx: 400 Bad Request (model=p-model local=false)"));
    const HttpReply whole = ask(Api::Chat, false);
    EXPECT_EQ(whole.status, 400);
    EXPECT_EQ(whole.body, filtered);
    // One for the stream and one for the whole request: this kind of refusal is not retried.
    EXPECT_EQ(primary_count_, 2);

    const std::string busy = R"({"error":{"message":"slow down"}})";
    // The wait asked for is far above max_wait_secs, which is 3, so the proxy must give up on this
    // back end at once and not sleep.
    set_primary(always(answer_json(429, busy, {{"retry-after", "999999999"}})));
    // With the secondary refusing as well there is no candidate left, and the 429 itself becomes
    // the answer. This has to come after start, which would put the good script back.
    secondary_.set_script(answer_json(429, busy, {{"retry-after", "999999999"}}));
    for (const Api api : {Api::Chat, Api::Messages}) {
        const HttpReply reply = ask(api, false);
        EXPECT_EQ(reply.status, 429);
        EXPECT_EQ(reply.header("retry-after"), "999999999");
        EXPECT_EQ(reply.body, busy);
    }
}

// The primary is down (503) for a while and then healthy, with a request every 100 ms all along:
// every request is answered, the primary is skipped while it cools down, and it answers again
// within a cool-down of its recovery.
TEST_P(Failover, ABackEndDownForAWhileIsSkippedThenUsedAgain) {
    // Atomic because the test's thread changes it while the back end's threads read it.
    std::atomic<bool> down{true};
    set_primary([&](int, ServerConnection& connection, const ReceivedRequest& request) {
        return down ? answer_json(503, "{}")(connection, request) : answer_well(connection, request);
    });
    // With a single attempt per back end, each request that reaches the failing primary adds one
    // failure, so the third such request in a row completes the count of 3 that takes it out.
    start(1);
    const auto began = Clock::now();
    std::optional<Clock::time_point> recovered;
    std::optional<Clock::time_point> primary_again;
    int answered = 0;
    int asked = 0;
    // The primary fails for the first 3 s. The remaining 4 s leave room for one cool-down of 2 s
    // and some requests after it.
    while (Clock::now() - began < 7s) {
        if (!recovered && Clock::now() - began > 3s) {
            down = false;
            recovered = Clock::now();
        }
        const int before = primary_count_;
        const HttpReply reply = ask(Api::Chat, false);
        ++asked;
        answered += reply.status == 200 ? 1 : 0;
        // A request counts as answered by the primary if the primary saw it and no attempts header
        // is present. With the header, the primary may have been tried and failed before the
        // secondary answered.
        if (recovered && !primary_again && primary_count_ > before && reply.header("x-tovarlen-route") == "remote" &&
            !reply.has_header("x-tovarlen-attempts")) {
            primary_again = Clock::now();
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(answered, asked);
    ASSERT_TRUE(primary_again.has_value());
    // The cool-down may have started just before the recovery, so up to 2 s can pass; the rest
    // allows for the 100 ms between requests and the requests themselves.
    EXPECT_LE(*primary_again - *recovered, 2500ms);
    // Three failures in a row take it out; while it cools down the primary sees nothing.
    EXPECT_LT(primary_count_, asked / 2);
    EXPECT_TRUE(proxy_->wait_for_output("Back end primary failed 3 times in a row (last: 503): skipped for 2s"));
    EXPECT_TRUE(proxy_->wait_for_output("Back end primary is up again"));
    const std::string counted = metrics();
    EXPECT_NE(counted.find("tovarlen_backend_up{backend=\"primary\"} 1\n"), std::string::npos) << counted;
    EXPECT_NE(counted.find("tovarlen_backend_up{backend=\"secondary\"} 1\n"), std::string::npos);
}

// A client that leaves while its request waits out a retry-after: nothing more is sent.
TEST_P(Failover, AClientThatLeavesDuringABackOffEndsTheAttempts) {
    // The proxy sees a wait of 2 s, which is within max_wait_secs, so it does pause before its
    // second attempt. The client leaves after 500 ms, in the middle of that pause.
    set_primary(always(answer_json(429, "{}", {{"retry-after", "2"}})));
    start();
    const bool finished = post_receiving(proxy_->url("/v1/chat/completions"),
                                         R"({"model":"p-model","messages":[],"stream":true})", GetParam(),
                                         [](std::string_view) { return true; }, 500ms);
    EXPECT_FALSE(finished);
    // Waits beyond the 2 s pause, so that a second attempt made in spite of the client's leaving
    // would show up in the counts below.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(primary_count_, 1);
    EXPECT_TRUE(secondary_.requests().empty());
    const std::vector<json::object> lines = ledger_objects(*proxy_, 1);
    ASSERT_EQ(lines.size(), 1u);
    // The request still gets its ledger line, marked as left by the client and listing just the
    // one attempt that was made.
    EXPECT_TRUE(lines[0].at("client_left").as_bool());
    EXPECT_EQ(attempts_of(lines[0]), std::vector<std::string>{"primary:429:429"});
}

// Runs each test of the fixture once per client protocol. The suffixes contain only letters and
// digits, as GoogleTest requires of parameter names.
INSTANTIATE_TEST_SUITE_P(Protocols, Failover, ::testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& info) { return info.param == Protocol::Http1 ? "Http1" : "Http2"; });

// Without a fallback, retries alone: a 429 that asks to wait longer than is waited for is the last
// possible answer, relayed as it came (status, retry-after, body), so that the agent waits.
TEST(FailoverRetriesOnly, ALongRetryAfterIsRelayedAsItCame) {
    MockBackend primary;
    const std::string busy = R"({"error":{"message":"rate limited"}})";
    primary.set_script(answer_json(429, busy, {{"retry-after", "999999999"}}));
    const std::uint16_t port = free_port();
    // Declared after the back end, so the proxy ends first. The configuration has a single
    // upstream for p-model and no fallbacks section, so a retry on the same back end is the only
    // other thing the proxy could do.
    const ProxyProcess proxy(port, config_yaml(port, primary.base_url(), primary.chat_url(),
                                               "upstreams:\n  - {name: primary, url: \"" + primary.base_url() +
                                                   "\", anthropic_url: \"http://" + primary.authority() +
                                                   "\", models: [p-model]}\nretries: {attempts: 2, max_wait_secs: 3}\n"));
    for (const Api api : {Api::Chat, Api::Messages, Api::Responses}) {
        const std::string body = api == Api::Chat ? R"({"model":"p-model","messages":[]})" : R"({"model":"p-model"})";
        const HttpReply reply = post_json(proxy.url(path_of(api)), body);
        EXPECT_EQ(reply.status, 429) << path_of(api) << reply.body;
        EXPECT_EQ(reply.header("retry-after"), "999999999") << path_of(api);
        EXPECT_EQ(reply.body, busy) << path_of(api);
    }
    EXPECT_EQ(primary.requests().size(), 3u);  // one each: a wait that long is not made
}

}  // namespace
}  // namespace tovarlen::e2e
