// The usage ledger, cost in /stats and /metrics, and `tovarlen usage`, end to end: known traffic
// over every protocol, whole and streamed, clients that leave, streams that break, the proxy's own
// answers, and a ledger file that fails while the server runs.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "e2e/http_call.hpp"
#include "e2e/ledger_reader.hpp"
#include "e2e/mock_backend.hpp"
#include "e2e/proxy_process.hpp"

namespace tovarlen::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Prices are US dollars per million tokens, so 20 output tokens of a gpt-* model add 20 * 10 / 1e6
// = 0.0002. The expected costs below are worked out from these numbers, and changing one means
// recomputing the ledger lines, the /stats sums and the /metrics values. No pattern covers
// `text-embed` or `dead`, which the unpriced cases rely on.
const std::string kPrices =
    "prices:\n"
    "  - {match: \"gpt-*\", input: 2.5, output: 10, cache_read: 1.25}\n"
    "  - {match: \"claude-*\", input: 3, output: 15, cache_read: 0.3, cache_write: 3.75}\n"
    "  - {match: \"m1\", input: 0.1, output: 0.4}\n";

std::string read_text(const fs::path& path) {
    // Binary mode keeps the bytes as they stand for an exact comparison. A file that cannot be
    // opened reads as an empty string, so a missing file shows up as a mismatch in the caller's
    // check.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A line with its time, id and durations replaced by T, I, D and F, once their form is checked.
std::string masked(const std::string& line) {
    // The first `(.*)` is greedy, yet it stops at the request's own duration: only there is
    // `duration_ms` followed by `first_byte_ms`, while in an attempt it is followed by
    // `waited_ms`. The pattern also fixes the order of these fields and three decimals for the
    // times.
    static const std::regex varying(
        R"re(^\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","id":"[0-9a-f]{8}-\d+-[0-9a-f]+",(.*)"duration_ms":\d+\.\d{3},"first_byte_ms":(\d+\.\d{3}|null),(.*)$)re");
    std::smatch parts;
    // A line of another form comes back whole behind a prefix that no expected line has, so the
    // comparison fails and prints what was written.
    if (!std::regex_match(line, parts, varying)) {
        return "unexpected form: " + line;
    }
    // The times inside `attempts` need a second pass, because their number varies with the
    // attempts. Here `waited_ms` becomes W.
    static const std::regex attempt_times(R"re("duration_ms":\d+\.\d{3},"waited_ms":\d+\.\d{3})re");
    // A null `first_byte_ms` is kept as null and not masked to F, so a test can still tell a
    // request that got a first byte from one that got none.
    return R"({"time":"T","id":"I",)" + parts[1].str() + R"("duration_ms":D,"first_byte_ms":)" +
           (parts[2] == "null" ? "null" : "F") + "," +
           std::regex_replace(parts[3].str(), attempt_times, R"("duration_ms":D,"waited_ms":W)");
}

// Runs a real proxy process in front of three mock back ends, once for each client protocol a
// suite is instantiated with. `remote_` is the default upstream, `team_` the named upstream for
// model m1, and `local_` the local model's server. A test must call `start()` before the other
// helpers, since they go through `proxy_`, which is null until then. Scripts on the back ends can
// be changed between requests.
class UsageLedger : public ::testing::TestWithParam<Protocol> {
protected:
    // `extra` is appended as top-level YAML after the upstreams, so it must start at column zero
    // as `kPrices` does. Passing another text replaces the prices altogether.
    void start(const std::string& extra = kPrices) {
        port_ = free_port();
        // Model names pick the upstream: m1 goes to `team_`, and `dead` goes to a port where
        // nothing listens, which gives a connection failure without waiting for a timeout. Other
        // remote models fall to the default upstream.
        std::string config = config_yaml(
            port_, remote_.base_url(), local_.chat_url(),
            "upstreams:\n  - {name: team, url: \"" + team_.base_url() + "\", anthropic_url: \"http://" +
                team_.authority() + "\", api_key: \"tk\", models: [m1]}\n" +
                "  - {name: gone, url: \"http://127.0.0.1:" + std::to_string(http_client::testing::closed_port()) +
                "/v1\", models: [dead]}\n" + extra);
        // The 8 is the length of "server:\n", so the setting lands as the first key of that
        // section, and its two leading spaces make it a child. The heading must be present in what
        // `config_yaml` returns.
        config.insert(config.find("server:\n") + 8, "  anthropic_upstream_url: \"http://" + remote_.authority() + "\"\n");
        proxy_ = std::make_unique<ProxyProcess>(port_, config);
    }

    // The ledger's place when no `usage.dir` is configured, inside the temporary directory of the
    // proxy process.
    fs::path folder() const { return proxy_->dir().path() / "state" / "tovarlen"; }

    // The level of the log line that holds `text`, once it is written.
    std::string level_of_log_line(const std::string& text) const {
        // The log is written by another process and may trail the answer, hence the wait. The
        // words returned on a timeout match no level, so the caller's comparison fails readably.
        if (!proxy_->wait_for_output(text)) {
            return "no such line";
        }
        const std::string out = proxy_->out();
        // Finds the start of the line around the text. On the very first line `rfind` gives
        // `npos`, and adding 1 wraps it to 0, which is the right start there too.
        const std::size_t begin = out.rfind('\n', out.find(text)) + 1;
        std::smatch parts;
        const std::string line = out.substr(begin, out.find('\n', begin) - begin);
        // The level is the second word, after the time and one or more spaces. If the line has
        // another shape, the whole line is returned so that the failed check shows it.
        return std::regex_search(line, parts, std::regex(R"(^\S+ +(\w+) )")) ? parts[1].str() : line;
    }

    // Sends over the protocol under test, so the same expectations hold for HTTP/1 and HTTP/2
    // clients.
    HttpReply post(const std::string& path, const std::string& body) {
        return perform(HttpCall{"POST", proxy_->url(path), {"Content-Type: application/json"}, body, GetParam(), false});
    }

    MockBackend remote_;
    MockBackend team_;
    MockBackend local_;
    std::uint16_t port_ = 0;
    // Declared last and so destroyed first: the proxy process goes away while the mock back ends
    // it talks to still exist.
    std::unique_ptr<ProxyProcess> proxy_;
};

// An event stream whose connection closes after its first piece, without its end.
MockBackend::Script broken_stream(std::string first_piece) {
    // Captured by copy, because the script runs long after this function has returned and its
    // parameter is gone.
    return [=](ServerConnection& connection, const ReceivedRequest&) {
        // Chunk sizes are hexadecimal: a piece of 59 bytes is announced as 3b. The closing chunk
        // of size 0 is left out, and that absence is what tells the proxy the stream broke and did
        // not simply end.
        std::ostringstream chunk;
        chunk << "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n"
              << std::hex << first_piece.size() << "\r\n"
              << first_piece << "\r\n";
        connection.write(chunk.str());
        return false;
    };
}

// One attempt of a line, masked: an answer's status, or the error of one that got none.
std::string attempt(const std::string& model, const std::string& upstream, const std::string& status,
                    const std::string& error = "null") {
    // `status` and `error` are pasted in as raw JSON. An error must therefore bring its own
    // quotes, as `"connect"` does, while null and numbers go bare.
    return R"({"model":")" + model + R"(","upstream":")" + upstream + R"(","status":)" + status + R"(,"error":)" +
           error + R"(,"duration_ms":D,"waited_ms":W})";
}

// The common tail of a line: duration, time to the first byte, the two flags, the protocol spoken
// to the back end (all relayed as they came here) and the attempts.
std::string tail(bool first_byte, const std::string& protocol, const std::string& attempts, bool broke = false,
                 bool left = false) {
    // `protocol` is raw JSON as well: a quoted name, or a bare null when no back end was spoken
    // to. An empty `attempts` gives `[]`.
    return std::string(R"("duration_ms":D,"first_byte_ms":)") + (first_byte ? "F" : "null") +
           R"(,"stream_broke":)" + (broke ? "true" : "false") + R"(,"client_left":)" + (left ? "true" : "false") +
           R"(,"translated":false,"back_end_protocol":)" + protocol + R"(,"attempts":[)" + attempts + "]}";
}

// Runs the cases in order against one proxy, comparing the new ledger line after each request,
// then checks the totals that have built up in /stats and /metrics. The cases are not independent:
// adding, removing or reordering one can change the sums at the end.
TEST_P(UsageLedger, EachRequestIsOneLineOfWhatHappened) {
    start();
    // `act` sets the back end's script and sends one request; `line` is the complete ledger line
    // it must leave, as `masked()` returns it.
    struct Case {
        std::string label;
        std::function<void()> act;
        std::string line;  // masked
    };
    // The usage arrives in a chunk of its own with no choices, and its model name is the one
    // expected as `model_reported`.
    const std::string chat_stream_usage =
        "data: {\"id\":\"c\",\"model\":\"gpt-4o-s\",\"choices\":[],\"usage\":{\"prompt_tokens\":10,"
        "\"completion_tokens\":5,\"total_tokens\":15}}\n\n";
    // Output tokens are reported twice, 1 at the start and 6 in the delta. The ledger must hold 6:
    // the later count replaces the earlier one and is not added to it.
    const std::string messages_stream =
        "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"model\":\"claude-x-1\",\"usage\":"
        "{\"input_tokens\":10,\"cache_read_input_tokens\":4,\"cache_creation_input_tokens\":2,\"output_tokens\":1}}}\n\n"
        "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":6}}\n\n"
        "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    // The first event has a null usage and the plain model name; the last one carries the counts
    // and a dated name. The values of the completed event are the ones expected in the ledger.
    const std::string responses_stream =
        "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"model\":\"gpt-5\",\"usage\":null}}\n\n"
        "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"model\":\"gpt-5-0801\","
        "\"usage\":{\"input_tokens\":30,\"input_tokens_details\":{\"cached_tokens\":10},\"output_tokens\":5}}}\n\n";
    // The start event names no model and gives input tokens only, so the expected line has a null
    // `model_reported`, an output of 0, and still a cost for the 2 tokens already counted.
    const std::string in_band_error =
        "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":2}}}\n\n"
        "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n";
    // Adds the path and body to a failure, since the same check serves many cases.
    const auto expect_status = [this](const std::string& path, const std::string& body, long status) {
        EXPECT_EQ(post(path, body).status, status) << path << " " << body;
    };
    // The actions hold references to the stream texts above and to the fixture, so this table must
    // stay in the same scope as both.
    const Case cases[] = {
        {"chat, whole, cached prompt tokens",
         [&] {
             // Chat counts cached tokens inside the prompt: 100 - 30 leaves 70 fresh. The cost is
             // (70 * 2.5 + 20 * 10 + 30 * 1.25) / 1e6 = 412.5 / 1e6 = 0.0004125.
             remote_.set_script(answer_json(200,
                                            R"({"model":"gpt-4o-2024","usage":{"prompt_tokens":100,"completion_tokens":20,)"
                                            R"("prompt_tokens_details":{"cached_tokens":30}}})",
                                            {{"x-request-id", "req_c1"}}));
             expect_status("/v1/chat/completions", R"({"model":"gpt-4o","messages":[]})", 200);
         },
         R"({"time":"T","id":"I","endpoint":"chat","route":"remote","status":200,"stream":false,)"
         R"("model_asked":"gpt-4o","model_routed":"gpt-4o","model_reported":"gpt-4o-2024","upstream":"default",)"
         R"("back_end_request_id":"req_c1","tokens":{"fresh_input":70,"output":20,"cache_read":30,"cache_write":0},)"
         R"("pricing":"priced","cost_usd":0.0004125,)" + tail(true, R"("chat")", attempt("gpt-4o", "default", "200"))},
        {"chat, streamed",
         [&] {
             // With no cached tokens reported, the 10 prompt tokens are fresh: (10 * 2.5 + 5 * 10)
             // / 1e6 = 0.000075.
             remote_.set_script(answer_stream(200, {chat_stream_usage, "data: [DONE]\n\n"}));
             expect_status("/v1/chat/completions", R"({"model":"gpt-4o","messages":[],"stream":true})", 200);
         },
         R"({"time":"T","id":"I","endpoint":"chat","route":"remote","status":200,"stream":true,)"
         R"("model_asked":"gpt-4o","model_routed":"gpt-4o","model_reported":"gpt-4o-s","upstream":"default",)"
         R"("back_end_request_id":null,"tokens":{"fresh_input":10,"output":5,"cache_read":0,"cache_write":0},)"
         R"("pricing":"priced","cost_usd":0.000075,)" + tail(true, R"("chat")", attempt("gpt-4o", "default", "200"))},
        {"Messages, whole, one token at $0.10 a million",
         [&] {
             // The id comes from `request-id` here, where the chat case used `x-request-id`; both
             // end up in `back_end_request_id`. The cost, 0.1 / 1e6, must be written as 0.0000001
             // and not in exponent form.
             team_.set_script(answer_json(200, R"({"model":"m1-v2","usage":{"input_tokens":1,"output_tokens":0}})",
                                          {{"request-id", "req_m1"}}));
             expect_status("/v1/messages", R"({"model":"m1"})", 200);
         },
         R"({"time":"T","id":"I","endpoint":"messages","route":"remote","status":200,"stream":false,)"
         R"("model_asked":"m1","model_routed":"m1","model_reported":"m1-v2","upstream":"team",)"
         R"("back_end_request_id":"req_m1","tokens":{"fresh_input":1,"output":0,"cache_read":0,"cache_write":0},)"
         R"("pricing":"priced","cost_usd":0.0000001,)" + tail(true, R"("messages")", attempt("m1", "team", "200"))},
        {"Messages, streamed, both cache kinds",
         [&] {
             // Messages reports cache tokens beside the input, so unlike in chat nothing is
             // subtracted from the 10. The cost is (10 * 3 + 6 * 15 + 4 * 0.3 + 2 * 3.75) / 1e6 =
             // 128.7 / 1e6 = 0.0001287.
             remote_.set_script(answer_stream(200, {messages_stream}));
             // The query string must not keep the path from being recognised as the messages
             // endpoint.
             expect_status("/v1/messages?beta=true", R"({"model":"claude-x","stream":true})", 200);
         },
         R"({"time":"T","id":"I","endpoint":"messages","route":"remote","status":200,"stream":true,)"
         R"("model_asked":"claude-x","model_routed":"claude-x","model_reported":"claude-x-1","upstream":"default",)"
         R"("back_end_request_id":null,"tokens":{"fresh_input":10,"output":6,"cache_read":4,"cache_write":2},)"
         R"("pricing":"priced","cost_usd":0.0001287,)" + tail(true, R"("messages")", attempt("claude-x", "default", "200"))},
        {"Responses, whole, local, more cached tokens than input ones",
         [&] {
             // 50 - 60 would be negative, and in an unsigned type a huge number; the fresh input
             // must stop at 0 while the 60 cached tokens are kept as reported. A local answer
             // costs 0 rather than null.
             local_.set_script(answer_json(200, R"({"model":"qwen","usage":{"input_tokens":50,)"
                                                R"("input_tokens_details":{"cached_tokens":60},"output_tokens":7}})"));
             expect_status("/v1/responses", R"({"model":"local-model"})", 200);
         },
         R"({"time":"T","id":"I","endpoint":"responses","route":"local","status":200,"stream":false,)"
         R"("model_asked":"local-model","model_routed":"local-model","model_reported":"qwen","upstream":"local",)"
         R"("back_end_request_id":null,"tokens":{"fresh_input":0,"output":7,"cache_read":60,"cache_write":0},)"
         R"("pricing":"local","cost_usd":0,)" + tail(true, R"("responses")", attempt("local-model", "local", "200"))},
        {"Responses, streamed",
         [&] {
             // 30 input tokens with 10 of them cached leave 20 fresh: (20 * 2.5 + 5 * 10 + 10 *
             // 1.25) / 1e6 = 0.0001125.
             remote_.set_script(answer_stream(200, {responses_stream}));
             expect_status("/v1/responses", R"({"model":"gpt-5","stream":true})", 200);
         },
         R"({"time":"T","id":"I","endpoint":"responses","route":"remote","status":200,"stream":true,)"
         R"("model_asked":"gpt-5","model_routed":"gpt-5","model_reported":"gpt-5-0801","upstream":"default",)"
         R"("back_end_request_id":null,"tokens":{"fresh_input":20,"output":5,"cache_read":10,"cache_write":0},)"
         R"("pricing":"priced","cost_usd":0.0001125,)" + tail(true, R"("responses")", attempt("gpt-5", "default", "200"))},
        {"embeddings of a model without a price",
         [&] {
             // Without a matching price the tokens are still recorded but the cost is null, which
             // keeps an unknown cost apart from a free request. The usage has no output count,
             // which becomes 0.
             remote_.set_script(answer_json(200, R"({"data":[],"model":"te","usage":{"prompt_tokens":8,"total_tokens":8}})"));
             expect_status("/v1/embeddings", R"({"model":"text-embed","input":"a"})", 200);
         },
         R"({"time":"T","id":"I","endpoint":"embeddings","route":"remote","status":200,"stream":false,)"
         R"("model_asked":"text-embed","model_routed":"text-embed","model_reported":"te","upstream":"default",)"
         R"("back_end_request_id":null,"tokens":{"fresh_input":8,"output":0,"cache_read":0,"cache_write":0},)"
         R"("pricing":"unpriced","cost_usd":null,)" + tail(true, R"("embeddings")", attempt("text-embed", "default", "200"))},
        {"count_tokens: no usage, no cost",
         [&] {
             // The `input_tokens` here is the answer itself, not usage, so `tokens` stays null.
             // The model has a price, hence "priced" beside a null cost.
             remote_.set_script(answer_json(200, R"({"input_tokens":99})"));
             expect_status("/v1/messages/count_tokens", R"({"model":"claude-x"})", 200);
         },
         R"({"time":"T","id":"I","endpoint":"count_tokens","route":"remote","status":200,"stream":false,)"
         R"("model_asked":"claude-x","model_routed":"claude-x","model_reported":null,"upstream":"default",)"
         R"("back_end_request_id":null,"tokens":null,"pricing":"priced","cost_usd":null,)" + tail(true, R"("messages")", attempt("claude-x", "default", "200"))},
        {"a back end that cannot be reached: the proxy's 502",
         [&] { expect_status("/v1/completions", R"({"model":"dead","prompt":"a"})", 502); },
         R"({"time":"T","id":"I","endpoint":"completions","route":"remote","status":502,"stream":false,)"
         R"("model_asked":"dead","model_routed":"dead","model_reported":null,"upstream":"gone",)"
         R"("back_end_request_id":null,"tokens":null,"pricing":"unpriced","cost_usd":null,)" +
             tail(false, R"("completions")", attempt("dead", "gone", "null", R"("connect")"))},
        {"an in-band error event",
         [&] {
             // The error comes after the 200 has been sent, so the status stays 200. The stream
             // arrives whole, and `stream_broke` is therefore false.
             remote_.set_script(answer_stream(200, {in_band_error}));
             expect_status("/v1/messages", R"({"model":"claude-x","stream":true})", 200);
         },
         R"({"time":"T","id":"I","endpoint":"messages","route":"remote","status":200,"stream":true,)"
         R"("model_asked":"claude-x","model_routed":"claude-x","model_reported":null,"upstream":"default",)"
         R"("back_end_request_id":null,"tokens":{"fresh_input":2,"output":0,"cache_read":0,"cache_write":0},)"
         R"("pricing":"priced","cost_usd":0.000006,)" + tail(true, R"("messages")", attempt("claude-x", "default", "200"))},
        {"a stream the back end breaks",
         [&] {
             remote_.set_script(broken_stream("event: response.created\ndata: {\"type\":\"response.created\"}\n\n"));
             // The reply is not checked, since its body ends abruptly; what matters is the line
             // with `stream_broke` set and, as no usage had arrived, null tokens and cost.
             post("/v1/responses", R"({"model":"gpt-5","stream":true})");
         },
         R"({"time":"T","id":"I","endpoint":"responses","route":"remote","status":200,"stream":true,)"
         R"("model_asked":"gpt-5","model_routed":"gpt-5","model_reported":null,"upstream":"default",)"
         R"("back_end_request_id":null,"tokens":null,"pricing":"priced","cost_usd":null,)" +
             tail(true, R"("responses")", attempt("gpt-5", "default", "200"), true)},
        {"a client that leaves mid-stream",
         [&] {
             // Sends one chunk of six bytes, the beginning of an event that is never finished, so
             // the client has something to receive before it leaves.
             remote_.set_script([](ServerConnection& connection, const ReceivedRequest&) {
                 connection.write("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n"
                                  "\r\n6\r\ndata: \r\n");
                 // Holds the stream open until the proxy hangs up. Returning at once would end the
                 // connection from this side, and the request would look like a broken stream
                 // instead of a departed client.
                 connection.wait_peer_closed(5s);
                 return false;
             });
             // The callback refuses the first piece it is given, which ends the transfer from the
             // client's side.
             post_receiving(proxy_->url("/v1/chat/completions"), R"({"model":"gpt-4o","messages":[],"stream":true})",
                            GetParam(), [](std::string_view) { return false; }, 2s);
         },
         R"({"time":"T","id":"I","endpoint":"chat","route":"remote","status":200,"stream":true,)"
         R"("model_asked":"gpt-4o","model_routed":"gpt-4o","model_reported":null,"upstream":"default",)"
         R"("back_end_request_id":null,"tokens":null,"pricing":"priced","cost_usd":null,)" +
             tail(true, R"("chat")", attempt("gpt-4o", "default", "200"), false, true)},
        {"refused before routing",
         [&] { expect_status("/v1/messages", R"({"model":1})", 400); },
         R"({"time":"T","id":"I","endpoint":"messages","route":null,"status":400,"stream":false,)"
         R"("model_asked":null,"model_routed":null,"model_reported":null,"upstream":null,)"
         R"("back_end_request_id":null,"tokens":null,"pricing":null,"cost_usd":null,)" + tail(false, "null", "")},
    };
    // Ids are masked out of the line comparison, so their uniqueness is checked separately through
    // this set.
    std::set<std::string> ids;
    std::size_t count = 0;
    for (const Case& c : cases) {
        c.act();
        // The line may be written after the client has its answer, so the reader is told how many
        // lines to expect. An exact count also catches a request that leaves two lines.
        const std::vector<std::string> lines = ledger_lines(*proxy_, ++count);
        // Must be an ASSERT: with a wrong count, `back()` below would be the line of another case,
        // or be called on an empty vector.
        ASSERT_EQ(lines.size(), count) << c.label;
        EXPECT_EQ(masked(lines.back()), c.line) << c.label;
        // Thirty characters from the key on cover `"id":"` and the next 24, enough to tell ids
        // apart without parsing the line.
        ids.insert(lines.back().substr(lines.back().find("\"id\":"), 30));
    }
    EXPECT_EQ(ids.size(), count);
    // No text of an answer is in the ledger.
    for (const std::string& line : ledger_lines(*proxy_)) {
        EXPECT_EQ(line.find("Overloaded"), std::string::npos) << line;
    }

    // Cost per model and route: the same sums in /stats and /metrics, unpriced and local as words.
    const std::string stats = get(proxy_->url("/stats")).body;
    // Only requests with usage add up. claude-x is the stream plus the in-band error, 0.0001287 +
    // 0.000006 = 0.0001347 with 10 + 2 fresh tokens; gpt-4o is 0.0004125 + 0.000075 = 0.0004875.
    // The model `dead` had no usage and is absent. Checking the prefix up to the next key pins the
    // whole cost object and leaves the rest of /stats free to change.
    EXPECT_TRUE(stats.starts_with(
        R"({"cost":{"claude-x":{"remote":{"cache_read_tokens":4,"cache_write_tokens":2,"fresh_input_tokens":12,)"
        R"("output_tokens":6,"usd":0.0001347}},)"
        R"("gpt-4o":{"remote":{"cache_read_tokens":30,"cache_write_tokens":0,"fresh_input_tokens":80,)"
        R"("output_tokens":25,"usd":0.0004875}},)"
        R"("gpt-5":{"remote":{"cache_read_tokens":10,"cache_write_tokens":0,"fresh_input_tokens":20,)"
        R"("output_tokens":5,"usd":0.0001125}},)"
        R"("local-model":{"local":{"cache_read_tokens":60,"cache_write_tokens":0,"fresh_input_tokens":0,)"
        R"("output_tokens":7,"usd":"local"}},)"
        R"("m1":{"remote":{"cache_read_tokens":0,"cache_write_tokens":0,"fresh_input_tokens":1,)"
        R"("output_tokens":0,"usd":0.0000001}},)"
        R"("text-embed":{"remote":{"cache_read_tokens":0,"cache_write_tokens":0,"fresh_input_tokens":8,)"
        R"("output_tokens":0,"usd":"unpriced"}}},"image_pipeline_enabled")"))
        << stats;
    const std::string metrics = get(proxy_->url("/metrics")).body;
    std::string cost_lines;
    std::string cache_lines;
    // Walks the text by line breaks and keeps the break in each piece, so the collected samples
    // can be compared as one text with both order and count checked.
    for (std::size_t begin = 0, end; (end = metrics.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const std::string line = metrics.substr(begin, end - begin + 1);
        // Comment lines of the format start with `#` and match neither prefix, so only samples are
        // collected.
        if (line.starts_with("tovarlen_cost_usd_total{")) {
            cost_lines += line;
        } else if (line.starts_with("tovarlen_cache_")) {
            cache_lines += line;
        }
    }
    // Series in the order of their labels: endpoint, model, route.
    EXPECT_EQ(cost_lines,
              "tovarlen_cost_usd_total{endpoint=\"chat\",model=\"gpt-4o\",route=\"remote\"} 0.0004875\n"
              "tovarlen_cost_usd_total{endpoint=\"messages\",model=\"claude-x\",route=\"remote\"} 0.0001347\n"
              "tovarlen_cost_usd_total{endpoint=\"messages\",model=\"m1\",route=\"remote\"} 0.0000001\n"
              "tovarlen_cost_usd_total{endpoint=\"responses\",model=\"gpt-5\",route=\"remote\"} 0.0001125\n");
    // `local-model` and `text-embed` have no cost series above, as neither has an amount in
    // dollars, but their cache tokens are counted here. A series with the value 0 is expected too,
    // once its model has had usage.
    EXPECT_EQ(cache_lines,
              "tovarlen_cache_read_tokens_total{endpoint=\"chat\",model=\"gpt-4o\",route=\"remote\"} 30\n"
              "tovarlen_cache_read_tokens_total{endpoint=\"embeddings\",model=\"text-embed\",route=\"remote\"} 0\n"
              "tovarlen_cache_read_tokens_total{endpoint=\"messages\",model=\"claude-x\",route=\"remote\"} 4\n"
              "tovarlen_cache_read_tokens_total{endpoint=\"messages\",model=\"m1\",route=\"remote\"} 0\n"
              "tovarlen_cache_read_tokens_total{endpoint=\"responses\",model=\"gpt-5\",route=\"remote\"} 10\n"
              "tovarlen_cache_read_tokens_total{endpoint=\"responses\",model=\"local-model\",route=\"local\"} 60\n"
              "tovarlen_cache_write_tokens_total{endpoint=\"chat\",model=\"gpt-4o\",route=\"remote\"} 0\n"
              "tovarlen_cache_write_tokens_total{endpoint=\"embeddings\",model=\"text-embed\",route=\"remote\"} 0\n"
              "tovarlen_cache_write_tokens_total{endpoint=\"messages\",model=\"claude-x\",route=\"remote\"} 2\n"
              "tovarlen_cache_write_tokens_total{endpoint=\"messages\",model=\"m1\",route=\"remote\"} 0\n"
              "tovarlen_cache_write_tokens_total{endpoint=\"responses\",model=\"gpt-5\",route=\"remote\"} 0\n"
              "tovarlen_cache_write_tokens_total{endpoint=\"responses\",model=\"local-model\",route=\"local\"} 0\n");
}

// The suffix names the protocol in the test's name, so a failure tells which client it concerns.
INSTANTIATE_TEST_SUITE_P(Protocols, UsageLedger, ::testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& info) { return info.param == Protocol::Http1 ? "Http1" : "Http2"; });

// A suite of its own lets this test be instantiated with other protocols than its parent. The
// parent's TEST_P cases are not repeated under the derived name.
class UsageLedgerFile : public UsageLedger {};

// The day's file becomes a link to /dev/full while the server runs (never followed), then a file
// again: every request is answered, the lost lines are counted, the failure and the recovery are told once
// each on standard error and in the log, and writing resumes in the new file.
TEST_P(UsageLedgerFile, AFailingFileLosesLinesNeverRequests) {
    start();
    remote_.set_script(answer_json(200, R"({"usage":{"prompt_tokens":1,"completion_tokens":1}})"));
    const std::string body = R"({"model":"gpt-4o","messages":[]})";
    EXPECT_EQ(post("/v1/chat/completions", body).status, 200);
    // Waits until the first line is on disk; the directory iterator below needs an entry to point
    // at.
    ASSERT_EQ(ledger_lines(*proxy_, 1).size(), 1u);
    // Takes the name from the folder instead of building it from today's date. The day's file is
    // the one entry expected there.
    const fs::path file = fs::directory_iterator(folder())->path();
    fs::remove(file);
    // The link takes the exact name of the day's file, so the next write meets it in the file's
    // place.
    fs::create_symlink("/dev/full", file);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(post("/v1/chat/completions", body).status, 200);
    }
    // The leading line break in `family` matches a sample at the start of its line and not the
    // comment lines that mention the same name. The value then runs to the next break, searched
    // from `at + 1` to step over the first: "\n...lost_total 3\n" gives "3".
    const auto lost = [&] {
        const std::string metrics = get(proxy_->url("/metrics")).body;
        const std::string family = "\ntovarlen_usage_lines_lost_total ";
        const std::size_t at = metrics.find(family);
        return at == std::string::npos ? std::string("absent")
                                       : metrics.substr(at + family.size(), metrics.find('\n', at + 1) - at - family.size());
    };
    // An answer does not wait for its ledger line, so the counter can lag behind the third reply.
    // Polling ends at 3 or after five seconds, and the check that follows reports the last value.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (lost() != "3" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(lost(), "3");
    // The reason in brackets must name the link. A message about a full device would mean that the
    // link had been followed.
    const std::string failure = "cannot write the usage ledger " + file.string() +
                                " (a symbolic link stands in its place): its lines are lost until it can be written "
                                "again";
    EXPECT_EQ(level_of_log_line("tovarlen::usage: " + failure), "WARN") << proxy_->out();

    // Removes the link itself, not the device it points to.
    fs::remove(file);
    EXPECT_EQ(post("/v1/chat/completions", body).status, 200);
    // One line, not two: the first file was deleted, and the three lost lines are not written
    // later.
    ASSERT_EQ(ledger_lines(*proxy_, 1).size(), 1u);
    EXPECT_FALSE(fs::is_symlink(file));
    const std::string recovery = "the usage ledger " + file.string() + " is written again; 3 lines were lost in all";
    EXPECT_EQ(level_of_log_line("tovarlen::usage: " + recovery), "INFO") << proxy_->out();
    // Comparing the whole of standard error proves that three failed writes gave one warning, and
    // that nothing else was printed.
    EXPECT_EQ(read_text(proxy_->dir().path() / "stderr.txt"),
              "tovarlen: " + failure + "\ntovarlen: " + recovery + "\n");
}

INSTANTIATE_TEST_SUITE_P(Http1, UsageLedgerFile, ::testing::Values(Protocol::Http1));

// `tovarlen usage` on a ledger of the test's own, found through `-c` before or after the word
// `usage`, with `usage.dir` relative to the configuration's folder.
TEST(UsageCommandLine, ReadsTheLedgerTheConfigurationNames) {
    const TempDir dir;
    // `../ledger` starts from `conf`, so it means the `ledger` folder written below. Resolved
    // against the temporary directory instead, it would point outside it and no line would be
    // found.
    dir.write("conf/tovarlen.yaml", "usage:\n  dir: \"../ledger\"\nprices:\n  - {match: \"m*\", input: 5, output: 10}\n");
    // `tokens` and `cost` are raw JSON so that null can be passed. These lines have no `attempts`
    // field; they must still be read, and count as 0 failovers.
    const auto line = [](const std::string& time, const std::string& endpoint, const std::string& route,
                         const std::string& model, const std::string& tokens, const std::string& pricing,
                         const std::string& cost) {
        return R"({"time":")" + time + R"(","id":"i","endpoint":")" + endpoint + R"(","route":")" + route +
               R"(","status":200,"stream":false,"model_asked":")" + model + R"(","model_routed":")" + model +
               R"(","model_reported":null,"upstream":"default","back_end_request_id":null,"tokens":)" + tokens +
               R"(,"pricing":")" + pricing + R"(","cost_usd":)" + cost +
               R"(,"duration_ms":1.000,"first_byte_ms":0.500,"stream_broke":false,"client_left":false})" + "\n";
    };
    // One millisecond before the first of December: left out by `--since 2026-12-01`, counted when
    // no start is given.
    dir.write("ledger/usage-2026-11-30.jsonl",
              line("2026-11-30T23:59:59.999Z", "chat", "remote", "m1",
                   R"({"fresh_input":1,"output":1,"cache_read":0,"cache_write":0})", "priced", "0.000015"));
    // The first line falls exactly on midnight and must be counted, as the start date is
    // inclusive. Its cost is (1000 * 5 + 10 * 10) / 1e6 = 0.0051.
    dir.write("ledger/usage-2026-12-01.jsonl",
              line("2026-12-01T00:00:00.000Z", "chat", "remote", "m1",
                   R"({"fresh_input":1000,"output":10,"cache_read":0,"cache_write":0})", "priced", "0.0051") +
                  line("2026-12-01T09:00:00.000Z", "messages", "local", "qwen",
                       R"({"fresh_input":200,"output":100,"cache_read":0,"cache_write":0})", "local", "0"));
    // The second line stops in the middle of a key and has no line break, like a write that was
    // interrupted. It must be reported as cut short without spoiling the good line before it.
    dir.write("ledger/usage-2026-12-02.jsonl",
              line("2026-12-02T10:00:00.000Z", "responses", "remote", "gpt-x",
                   R"({"fresh_input":7,"output":3,"cache_read":5,"cache_write":0})", "unpriced", "null") +
                  R"({"time":"2026-12-02T10:00:01.000Z","id":"i","endpoint":"chat","rou)");

    const ExitResult table =
        run_to_exit({"usage", "--since", "2026-12-01", "-c", "conf/tovarlen.yaml", "--compare", "m1"}, dir);
    EXPECT_EQ(table.status, 0) << table.err;
    // The unpriced request adds its tokens to the total but no dollars, and is counted in its own
    // column. The comparison prices only the local tokens: (200 * 5 + 100 * 10) / 1e6 = 0.002.
    EXPECT_EQ(table.out,
              "model  requests  fresh input  output  cache read  cache write  cost (USD)  unpriced  failovers\n"
              "gpt-x         1            7       3           5            0    unpriced         1          0\n"
              "m1            1         1000      10           0            0     $0.0051         0          0\n"
              "qwen          1          200     100           0            0       local         0          0\n"
              "----------------------------------------------------------------------------------------------\n"
              "total         3         1207     113           5            0     $0.0051         1          0\n"
              "\n"
              "The local model answered 1 requests (200 fresh input, 100 output, 0 cache read and 0 cache write "
              "tokens); at the prices of m1 they would have cost $0.002.\n");
    // The notice goes to standard error and the status stays 0, so the table on standard output
    // remains usable.
    EXPECT_EQ(table.err, "tovarlen usage: could not read 1 line of the ledger's files, left out of the totals: 1 cut short\n");

    const ExitResult json = run_to_exit({"-c", "conf/tovarlen.yaml", "usage", "--by", "day", "--json"}, dir);
    EXPECT_EQ(json.status, 0) << json.err;
    // Without `--since` the November line is included: 1 + 1200 + 7 = 1208 fresh tokens and
    // 0.000015 + 0.0051 = 0.005115 dollars. A day with priced and local requests shows a number; a
    // day with nothing but unpriced ones shows the word.
    EXPECT_EQ(json.out,
              R"({"by":"day","since":null,"groups":[)"
              R"({"day":"2026-11-30","requests":1,"fresh_input":1,"output":1,"cache_read":0,)"
              R"("cache_write":0,"usd":0.000015,"unpriced_requests":0,"failovers":0},)"
              R"({"day":"2026-12-01","requests":2,"fresh_input":1200,"output":110,"cache_read":0,)"
              R"("cache_write":0,"usd":0.0051,"unpriced_requests":0,"failovers":0},)"
              R"({"day":"2026-12-02","requests":1,"fresh_input":7,"output":3,"cache_read":5,)"
              R"("cache_write":0,"usd":"unpriced","unpriced_requests":1,"failovers":0}],)"
              R"("total":{"requests":4,"fresh_input":1208,"output":114,"cache_read":5,)"
              R"("cache_write":0,"usd":0.005115,"unpriced_requests":1,"failovers":0},"unread_lines":1})"
              "\n");

    // A wrong argument exits with 2, unlike an unreadable ledger line, which leaves the status at
    // 0.
    const ExitResult wrong = run_to_exit({"usage", "-c", "conf/tovarlen.yaml", "--by", "week"}, dir);
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.err, "tovarlen usage: --by takes day, model, route or endpoint\n");
}

// Dates outside the calendar's safe range, lax spellings and day counts past a century are refused
// with one clear line, before any file is read.
TEST(UsageCommandLine, TakesOnlyStrictDatesAndBoundedDayCounts) {
    const TempDir dir;
    dir.write("tovarlen.yaml", "usage:\n  dir: \"ledger\"\n");
    // An empty day file is a valid ledger, so the accepted values below can end with status 0.
    dir.write("ledger/usage-2026-12-01.jsonl", "");
    const std::string refusal =
        "tovarlen usage: --since takes a number of days from 1 to 36500 (7d) or a date from 1970-01-01 to "
        "9999-12-31 written YYYY-MM-DD (2026-12-01), not ";
    // The values probe different rules: dates before 1970, a dash, blank or sign where a digit
    // belongs, a day that February lacks, trailing text, and counts just outside 1 to 36500.
    // "2026-1-011" has the right length, so checking the length alone would let it through.
    for (const std::string since : {"0001-01-01", "1969-12-31", "2026-1-011", "2026-12- 1", "+026-12-01", "2026-02-30",
                                    "2026-12-01x", "1000000d", "36501d", "0d", "-1d", "+7d", "7 d", "d"}) {
        // The `=` form keeps "-1d" from being taken for an option; the accepted values below use
        // the separate argument, so both spellings are covered.
        const ExitResult result = run_to_exit({"usage", "--since=" + since}, dir);
        EXPECT_EQ(result.status, 2) << since;
        EXPECT_EQ(result.err, refusal + since + "\n") << since;
        EXPECT_EQ(result.out, "") << since;
    }
    // Both ends of each range are themselves allowed.
    for (const std::string since : {"9999-12-31", "1970-01-01", "36500d", "1d"}) {
        const ExitResult result = run_to_exit({"usage", "--since", since}, dir);
        EXPECT_EQ(result.status, 0) << since << ": " << result.err;
    }
    // Standard error is often a terminal, where the raw sequence would clear the screen. The
    // escape byte must be printed as the four characters \x1b.
    const ExitResult escaped = run_to_exit({"usage", "--since", "\x1b[2J"}, dir);
    EXPECT_EQ(escaped.err, refusal + "\\x1b[2J\n");
}

// Day files that someone else put in the folder: a FIFO and a link to /dev/zero are refused at once
// (never waited on or read), a 1 GiB file without a line break is read in bounded memory, and the
// good files are still counted.
TEST(UsageCommandLine, ReadsOnlyRegularFilesInBoundedMemory) {
    const TempDir dir;
    dir.write("tovarlen.yaml", "usage:\n  dir: \"ledger\"\n");
    dir.write("ledger/usage-2026-12-01.jsonl",
              R"({"time":"2026-12-01T00:00:00.000Z","id":"i","endpoint":"chat","route":"remote","status":200,)"
              R"("stream":false,"model_asked":"m","model_routed":"m","model_reported":null,"upstream":"default",)"
              R"("back_end_request_id":null,"tokens":null,"pricing":"unpriced","cost_usd":null,"duration_ms":1.000,)"
              R"("first_byte_ms":null,"stream_broke":false,"client_left":false})"
              "\n");
    const fs::path ledger = dir.path() / "ledger";
    // Opening a FIFO for reading normally blocks until a writer appears, and here none ever does,
    // so a plain open would hang the command.
    ASSERT_EQ(::mkfifo((ledger / "usage-2026-12-02.jsonl").c_str(), 0600), 0);
    // Reading through this link would never reach an end.
    fs::create_symlink("/dev/zero", ledger / "usage-2026-12-03.jsonl");
    {
        // The inner scope closes the stream before the file is resized.
        std::ofstream sparse(ledger / "usage-2026-12-04.jsonl", std::ios::binary);
    }
    // Extends the empty file to 1 GiB of zero bytes, which reads as a single endless-looking line
    // and, where the file system supports holes, takes almost no disk space.
    fs::resize_file(ledger / "usage-2026-12-04.jsonl", std::uintmax_t{1} << 30);

    const auto started = std::chrono::steady_clock::now();
    const ExitResult result = run_to_exit({"usage", "--json"}, dir, {}, 60s);
    // Tighter than the 60 seconds given to the run, so a slow read fails here with the time it
    // took.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find(R"("total":{"requests":1,)"), std::string::npos) << result.out;
    // Only the oversized line counts as unread. The two skipped files are reported by name and add
    // to no total.
    EXPECT_NE(result.out.find(R"("unpriced_requests":1,"failovers":0},"unread_lines":1})"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "tovarlen usage: skipped ledger/usage-2026-12-02.jsonl: not a regular file, not read\n"
                          "tovarlen usage: skipped ledger/usage-2026-12-03.jsonl: a symbolic link, not read\n"
                          "tovarlen usage: could not read 1 line of the ledger's files, left out of the totals: 1 longer than any ledger line\n");
    // A quarter of the big file's size, so holding that line in memory as a whole would exceed it.
    EXPECT_LT(result.peak_resident_bytes, 256 * kMiB);
}

}  // namespace
}  // namespace tovarlen::e2e
