// Messages, Responses, embeddings and completions end to end: bodies and answers relayed byte for
// byte over both protocols, aliases, the key rule, the protocols' own error shapes, usage counted
// per endpoint, and the stream guarantees.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "e2e/http_call.hpp"
#include "e2e/mock_backend.hpp"
#include "e2e/proxy_process.hpp"
#include "e2e/stats_reader.hpp"

namespace tovarlen::e2e {
namespace {

using namespace std::chrono_literals;

// A body as an SDK might write it: whitespace, unusual key order, escapes, a float written 1.0, an
// integer past 2^53 and a thinking block's signature, all of which re-serialising would change.
std::string exotic_body(const std::string& model_json) {
    // model_json goes in as raw JSON, quotes included, so a caller can choose an escaped spelling
    // of the name. The integer is 2^53 + 1, which a double would round to 9007199254740992. The
    // second "model", inside metadata, is a decoy: neither routing nor an alias may take it for
    // the real one.
    return "{\n  \"max_tokens\" : 1.0,\t\"seed\":9007199254740993,\n  \"model\": " + model_json +
           ",\"messages\":[{\"role\":\"assistant\",\"content\":[{\"type\":\"thinking\",\"thinking\":\"\\u00e9\\ud83d\\ude00\","
           "\"signature\":\"EqQBCkgIARABGAIiQL+/x9==\"}]}],\"metadata\":{\"model\":\"not-this\"} }";
}

// An answer written a byte at a time, each byte a chunk of its own.
MockBackend::Script answer_bytewise(int status, std::string content_type, std::string body,
                                    http_client::Headers extra = {}) {
    // Everything is captured by value because the script runs later, on the back end's side, when
    // the arguments of this call are gone.
    return [=](ServerConnection& connection, const ReceivedRequest&) {
        std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\ncontent-type: " + content_type +
                           "\r\ntransfer-encoding: chunked\r\n";
        for (const auto& header : extra) {
            head += header.name + ": " + header.value + "\r\n";
        }
        if (!connection.write(head + "\r\n")) {
            return false;
        }
        for (const char c : body) {
            // One byte per chunk, so 'e' travels as "1", CRLF, "e", CRLF. Event boundaries, CRLF
            // pairs and numbers are thus all split across writes, and a reader that expects whole
            // lines in one piece would miscount or alter the stream.
            if (!connection.write(std::string("1\r\n") + c + "\r\n")) {
                return false;
            }
            std::this_thread::sleep_for(200us);
        }
        return connection.write("0\r\n\r\n");
    };
}

// Mixes CRLF and LF line ends and carries a comment line, which parsing and rewriting the events
// would lose. For the counts, input is 10 + 4 cached = 14, and the output of 6 in message_delta
// replaces the 1 from message_start instead of adding to it.
const std::string kMessagesStream =
    "event: message_start\r\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":10,"
    "\"cache_read_input_tokens\":4,\"output_tokens\":1}}}\r\n\r\n"
    ": keep this comment\n\nevent: ping\ndata: {\"type\": \"ping\"}\n\n"
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\","
    "\"text\":\"h\\u00e9\"}}\n\n"
    "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":6}}\n\n"
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

class Protocols : public ::testing::TestWithParam<Protocol> {
protected:
    // Builds the configuration and launches the proxy; a test calls it before post() or metrics(),
    // which both use proxy_. server_keys are lines for the "server:" section, indented by two
    // spaces and ending in a newline. extra lands right after the "team" upstream, so it can
    // continue that list with an indented item or open a new top-level key.
    void start(const std::string& server_keys = "", const std::string& extra = "", std::vector<std::string> args = {}) {
        port_ = free_port();
        std::string config = config_yaml(port_, remote_.base_url(), local_.chat_url(),
                                         "upstreams:\n  - name: team\n    url: \"" + team_.base_url() +
                                             "\"\n    anthropic_url: \"http://" + team_.authority() +
                                             "/anthropic\"\n    api_key: \"team-secret-key\"\n    models: [m1]\n" +
                                             extra);
        // "server:\n" is 8 characters long, so the added lines become the first keys of that
        // section. config_yaml() has to produce that exact line for the offset to be right.
        config.insert(config.find("server:\n") + 8,
                      "  anthropic_upstream_url: \"http://" + remote_.authority() + "\"\n" + server_keys);
        // A test that sets its own time limit must not leave the key in the section twice, so the
        // default line is cut out. The search text includes the value 10, which keeps it from
        // hitting an inserted line such as "upstream_timeout_secs: 2".
        if (server_keys.find("upstream_timeout_secs") != std::string::npos) {
            const std::string default_limit = "  upstream_timeout_secs: 10\n";
            config.erase(config.find(default_limit), default_limit.size());
        }
        proxy_ = std::make_unique<ProxyProcess>(port_, config, std::move(args));
    }

    // Sends with the protocol under test and adds the JSON content type to whatever headers are
    // given. A test that needs another content type, method or protocol calls perform() itself.
    HttpReply post(const std::string& path, const std::string& body, std::vector<std::string> headers = {}) {
        headers.push_back("Content-Type: application/json");
        return perform(HttpCall{"POST", proxy_->url(path), std::move(headers), body, GetParam(), false});
    }

    std::string metrics() { return get(proxy_->url("/metrics")).body; }

    MockBackend remote_;  // the default remote, for both protocols
    MockBackend team_;    // an upstream with a key
    MockBackend local_;
    std::uint16_t port_ = 0;
    // Declared after the back ends, so it is destroyed before them and they are still there while
    // the proxy goes away.
    std::unique_ptr<ProxyProcess> proxy_;
};

// The model name belongs to no configured upstream, so all six paths end at the default remote.
// Both the request and the answer use spacing and a 1.0 that a parse and rewrite would not keep.
TEST_P(Protocols, BodiesArriveByteForByteWithTheirQuery) {
    start();
    struct Case {
        std::string path;
        MockBackend* back_end;
        std::string target;  // what the back end was asked for
    };
    const Case cases[] = {
        {"/v1/messages?beta=true", &remote_, "/v1/messages?beta=true"},
        {"/v1/messages/count_tokens?beta=true", &remote_, "/v1/messages/count_tokens?beta=true"},
        {"/v1/responses", &remote_, "/v1/responses"},
        {"/v1/responses/compact?x=1", &remote_, "/v1/responses/compact?x=1"},
        {"/v1/embeddings", &remote_, "/v1/embeddings"},
        {"/v1/completions", &remote_, "/v1/completions"},
    };
    const std::string body = exotic_body("\"some-model\"");
    for (const Case& c : cases) {
        c.back_end->set_script(answer_json(200, R"({"ok" : 1.0})"));
        const HttpReply reply = post(c.path, body);
        EXPECT_EQ(reply.status, 200) << c.path;
        EXPECT_EQ(reply.body, R"({"ok" : 1.0})") << c.path;
        // Has to stop the test here, since back() on an empty vector is undefined. The list grows
        // over the loop, so the last entry is the one this case caused.
        ASSERT_FALSE(c.back_end->requests().empty()) << c.path;
        const ReceivedRequest received = c.back_end->requests().back();
        EXPECT_EQ(received.target, c.target);
        EXPECT_EQ(received.body, body) << c.path;
    }
}

// A path that could climb out of its endpoint never reaches a back end, whatever the endpoint and
// however the dots and slashes are spelled; each is refused in the endpoint's protocol shape.
TEST_P(Protocols, PathsThatClimbOutOfTheirEndpointAreRefused) {
    start();
    // With all three answering 200, a request that slipped through would come back as 200 and fail
    // the status check below, besides showing up in a back end's list.
    for (MockBackend* back_end : {&remote_, &team_, &local_}) {
        back_end->set_script(answer_json(200, "{}"));
    }
    // The spellings cover plain dots, dots encoded as %2e in either case, encoded slashes (%2f)
    // and backslashes (%5c), "..;", empty segments and single dots. Three have a clean path or a
    // bad query instead: %zz is no valid escape, and %00 encodes a NUL.
    const char* targets[] = {
        "/v1/responses/../../../outside", "/v1/responses/../files", "/v1/responses/%2e%2e/%2E%2E/files",
        "/v1/responses/.%2e/x",           "/v1/responses/a%2f..%2f..%2fx", "/v1/responses/a%5c..%5cx",
        "/v1/responses/..;/x",            "/v1/responses//x",             "/v1/responses/./compact",
        "/v1/messages/../responses",      "/v1/messages?beta=%zz",        "/v1/chat/completions/..?x=1",
        "/v1/embeddings/.",               "/v1/completions?x=%00",        "/v1//messages",
        "/v1/../v1/messages",
    };
    for (const char* target : targets) {
        const HttpReply reply = post(target, R"({"model":"m1"})");
        EXPECT_EQ(reply.status, 400) << target;
        EXPECT_NE(reply.body.find("is not valid"), std::string::npos) << target << ": " << reply.body;
    }
    // Messages' shape on a Messages path, the chat-style shape on a Responses path.
    EXPECT_EQ(post("/v1/messages?beta=%zz", R"({"model":"m1"})").body.rfind(R"({"type":"error","error":{)", 0), 0u);
    // rfind() with a start position of 0 can match only at the very beginning, so a result of 0
    // means "starts with".
    EXPECT_EQ(post("/v1/responses/..", R"({"model":"m1"})").body.rfind(R"({"error":{"message":)", 0), 0u);
    // These checks must precede the valid request below, which does reach team_ and would make its
    // list non-empty.
    EXPECT_TRUE(remote_.requests().empty());
    EXPECT_TRUE(team_.requests().empty());
    EXPECT_TRUE(local_.requests().empty());
    // A proper path below /v1/responses still goes through.
    EXPECT_EQ(post("/v1/responses/compact", R"({"model":"m1"})").status, 200);
    // Model m1 belongs to the "team" upstream, so exactly one request there shows both that this
    // one passed and that none of the refused ones did.
    ASSERT_EQ(team_.requests().size(), 1u);
    EXPECT_EQ(team_.requests()[0].target, "/v1/responses/compact");
}

TEST_P(Protocols, AnAliasChangesOnlyTheModelsBytes) {
    // Starts at column 0, so it closes the upstreams list and opens a top-level key of its own.
    start("", "aliases:\n  - {match: \"claude-*-haiku-*\", model: \"m1\"}\n");
    team_.set_script(answer_json(200, "{}"));
    const HttpReply reply = post("/v1/messages", exotic_body("\"claude-3-5-haiku-\\u0032024\""));
    EXPECT_EQ(reply.status, 200);
    ASSERT_EQ(team_.requests().size(), 1u);
    // Comparing with the same body built around "m1" proves that the bytes on both sides of the
    // name, the decoy in metadata included, are unchanged.
    EXPECT_EQ(team_.requests()[0].body, exotic_body("\"m1\""));
    // The alias is applied before routing: m1 selects team_, and the path is appended to its
    // anthropic_url, which ends in /anthropic.
    EXPECT_EQ(team_.requests()[0].target, "/anthropic/v1/messages");
    EXPECT_TRUE(proxy_->wait_for_output("Alias: claude-3-5-haiku-2024 -> m1"));
}

TEST_P(Protocols, EventStreamsArriveByteForByteAndTheirTokensCount) {
    start();
    // The request-id header is set by the back end so that the reply can be checked for it twice:
    // under its own name and as x-tovarlen-request-id.
    remote_.set_script(answer_bytewise(200, "text/event-stream", kMessagesStream, {{"request-id", "req_9"}}));
    const HttpReply reply = post("/v1/messages?beta=true", R"({"model":"claude-x","stream":true})",
                                 {"anthropic-version: 2023-06-01", "x-api-key: client-key"});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, kMessagesStream);
    EXPECT_EQ(reply.header("content-type"), "text/event-stream");
    EXPECT_EQ(reply.header("x-tovarlen-route"), "remote");
    EXPECT_EQ(reply.header("x-tovarlen-request-id"), "req_9");
    EXPECT_EQ(reply.header("request-id"), "req_9");
    // Counted as a stream of the remote route, with the latest counts of the stream.
    EXPECT_EQ(stats_counter(*proxy_, {"remote", "stream_requests"}), 1u);
    // 10 input tokens plus 4 read from the cache; Messages reports the two separately, so they
    // have to be added.
    EXPECT_EQ(stats_counter(*proxy_, {"remote", "stream_input_tokens"}), 14u);
    EXPECT_EQ(stats_counter(*proxy_, {"remote", "stream_output_tokens"}), 6u);
    const std::string counted = metrics();
    // The newline after the value is part of the search, so 14 cannot match the start of a longer
    // number such as 140.
    EXPECT_NE(counted.find("tovarlen_input_tokens_total{endpoint=\"messages\",model=\"claude-x\",route=\"remote\"} 14\n"),
              std::string::npos)
        << counted;
    EXPECT_NE(counted.find("tovarlen_requests_total{endpoint=\"messages\",route=\"remote\",status_class=\"2xx\"} 1\n"),
              std::string::npos);
    // The client's own key went to the default remote.
    EXPECT_EQ(remote_.requests()[0].header("x-api-key"), "client-key");
}

TEST_P(Protocols, TokensCountPerEndpoint) {
    start();
    // The first event's usage is null and must count as nothing. The second holds 100 KiB of text
    // before its usage, so the counts are found only if an event of that size is read to its end.
    const std::string responses_stream =
        "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"usage\":null}}\n\n"
        "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"output\":[{\"text\":\"" +
        std::string(100 * 1024, 'x') +
        "\"}],\"usage\":{\"input_tokens\":30,\"input_tokens_details\":{\"cached_tokens\":10},\"output_tokens\":5}}}\n\n";
    struct Case {
        std::string path;
        std::string body;
        MockBackend::Script answer;
        std::string endpoint;
        std::uint64_t input;
        std::uint64_t output;
    };
    // The Responses input stays 30, not 40: its cached tokens are a detail of input_tokens, unlike
    // in Messages. The count_tokens answer says 99, yet its expected counts are 0 because it only
    // measures a prompt.
    const Case cases[] = {
        {"/v1/responses", R"({"model":"m1","stream":true})", answer_stream(200, {responses_stream}), "responses", 30, 5},
        {"/v1/embeddings", R"({"model":"m1","input":"a"})",
         answer_json(200, R"({"data":[],"usage":{"prompt_tokens":8,"total_tokens":8}})"), "embeddings", 8, 0},
        {"/v1/completions", R"({"model":"m1","prompt":"a"})",
         answer_json(200, R"({"usage":{"prompt_tokens":3,"completion_tokens":4}})"), "completions", 3, 4},
        {"/v1/messages/count_tokens", R"({"model":"m1"})", answer_json(200, R"({"input_tokens":99})"), "count_tokens",
         0, 0},
    };
    for (const Case& c : cases) {
        team_.set_script(c.answer);
        const HttpReply reply = post(c.path, c.body);
        EXPECT_EQ(reply.status, 200) << c.path;
        EXPECT_EQ(reply.header("x-tovarlen-route"), "remote") << c.path;
    }
    // The upstream's key replaced the client's on every one.
    for (const ReceivedRequest& request : team_.requests()) {
        EXPECT_EQ(request.header("authorization"), "Bearer team-secret-key") << request.target;
    }
    const std::string counted = metrics();
    for (const Case& c : cases) {
        const std::string labels = "{endpoint=\"" + c.endpoint + "\",model=\"m1\",route=\"remote\"} ";
        // An input of 0 marks the count_tokens case, for which no series may exist at all.
        // Embeddings do not take this branch: their input is 8, and an output series with the
        // value 0 is expected below.
        if (c.input == 0) {
            EXPECT_EQ(counted.find("tovarlen_input_tokens_total" + labels), std::string::npos) << counted;
            continue;
        }
        EXPECT_NE(counted.find("tovarlen_input_tokens_total" + labels + std::to_string(c.input) + "\n"),
                  std::string::npos)
            << c.endpoint << "\n" << counted;
        EXPECT_NE(counted.find("tovarlen_output_tokens_total" + labels + std::to_string(c.output) + "\n"),
                  std::string::npos)
            << c.endpoint;
    }
    // The same groups as chat: one stream, three whole answers.
    EXPECT_EQ(stats_counter(*proxy_, {"remote", "stream_requests"}), 1u);
    // The three are embeddings, completions and count_tokens, so count_tokens is a request like
    // the others although it adds no tokens.
    EXPECT_EQ(stats_counter(*proxy_, {"remote", "requests"}), 3u);
    // 30 + 8 + 3 = 41; the 99 from count_tokens would make it 140.
    EXPECT_EQ(stats_counter(*proxy_, {"per_model", "m1", "input_tokens"}), 41u);
    EXPECT_EQ(stats_counter(*proxy_, {"requests_processed"}), 4u);
}

TEST_P(Protocols, TheLocalModelGetsNoCredentials) {
    start();
    local_.set_script(answer_json(200, "{}"));
    const HttpReply reply =
        post("/v1/responses", R"({"model":"local-model"})", {"authorization: Bearer c", "x-api-key: k"});
    EXPECT_EQ(reply.header("x-tovarlen-route"), "local");
    ASSERT_EQ(local_.requests().size(), 1u);
    // The local back end is configured by its chat URL, so the proxy has to put the requested
    // endpoint in place of /chat/completions.
    EXPECT_EQ(local_.requests()[0].target, "/v1/responses");
    EXPECT_FALSE(local_.requests()[0].header("authorization").has_value());
    EXPECT_FALSE(local_.requests()[0].header("x-api-key").has_value());
}

TEST_P(Protocols, TheProxysOwnAnswersTakeTheProtocolsShape) {
    // Lowers the body limit to 1 MiB so that a body one byte larger triggers the 413. The "gone"
    // upstream points at a port where nothing listens, which makes the call for model "dead" fail
    // to connect.
    start("  max_request_body_mib: 1\n",
          "  - name: gone\n    url: \"http://127.0.0.1:" + std::to_string(http_client::testing::closed_port()) +
              "/v1\"\n    models: [dead]\n");
    struct Case {
        std::string method;
        std::string path;
        std::vector<std::string> headers;
        std::string body;
        long status;
        std::string answer;
    };
    const std::vector<std::string> json = {"Content-Type: application/json"};
    // The last case leaves its answer empty because the message contains a port that differs from
    // run to run; it is compared by its beginning and end instead.
    const Case cases[] = {
        {"POST", "/v1/messages", json, R"({"model":1})", 400,
         R"({"type":"error","error":{"type":"invalid_request_error","message":"The request body's `model` must be a string"}})"},
        {"POST", "/v1/responses", json, "{", 400,
         R"({"error":{"message":"The request body is not valid JSON: EOF while parsing an object at line 1 column 1",)"
         R"("type":"invalid_request_error","param":null,"code":null}})"},
        {"POST", "/v1/messages", {"Content-Type: text/plain"}, "{}", 415,
         R"({"type":"error","error":{"type":"invalid_request_error","message":"Expected request with `Content-Type: application/json`"}})"},
        {"POST", "/v1/messages", json, std::string(1024 * 1024 + 1, ' '), 413,
         R"({"type":"error","error":{"type":"request_too_large","message":"Failed to buffer the request body: length limit exceeded"}})"},
        {"GET", "/v1/embeddings", {}, "", 405,
         R"({"error":{"message":"Method GET is not allowed on /v1/embeddings: use POST","type":"invalid_request_error",)"
         R"("param":null,"code":null}})"},
        {"POST", "/v1/completions", json, R"({"model":"dead"})", 502, ""},
    };
    for (const Case& c : cases) {
        // An empty body string stands for no body at all, which is what the GET case needs.
        const HttpReply reply =
            perform(HttpCall{c.method, proxy_->url(c.path), c.headers, c.body.empty() ? std::nullopt : std::optional(c.body),
                             GetParam(), false});
        EXPECT_EQ(reply.status, c.status) << c.path;
        EXPECT_EQ(reply.header("content-type"), "application/json") << c.path;
        if (c.status == 502) {
            EXPECT_TRUE(reply.body.starts_with(
                R"({"error":{"message":"Upstream error: Failed to call upstream: error sending request for url (http://127.0.0.1:)"))
                << reply.body;
            // The raw string needs the x delimiter: the text itself contains a closing parenthesis
            // followed by a quote, which would end a plain R"(...)" early.
            EXPECT_TRUE(reply.body.ends_with(R"x(/v1/completions)","type":"api_error","param":null,"code":null}})x"))
                << reply.body;
        } else {
            EXPECT_EQ(reply.body, c.answer) << c.path;
        }
        if (c.status == 405) {
            EXPECT_EQ(reply.header("allow"), "POST");
        }
    }
    EXPECT_TRUE(proxy_->wait_for_output("Relay failed (endpoint=completions model=dead url=http://127.0.0.1:"));
}

TEST_P(Protocols, BackEndAnswersOfEveryStatusAreRelayed) {
    start();
    // One header for each treatment: retry-after is passed on, set-cookie is dropped, and
    // access-control-allow-origin is replaced by the proxy's own "*".
    remote_.set_script(answer_json(429, R"({"type":"error","error":{"type":"rate_limit_error"}})",
                                   {{"retry-after", "3"}, {"set-cookie", "s=1"}, {"access-control-allow-origin", "x"}}));
    const HttpReply limited = post("/v1/messages", R"({"model":"claude"})");
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.body, R"({"type":"error","error":{"type":"rate_limit_error"}})");
    EXPECT_EQ(limited.header("retry-after"), "3");
    EXPECT_FALSE(limited.has_header("set-cookie"));
    EXPECT_EQ(limited.header("access-control-allow-origin"), "*");

    // A 404 on an endpoint that cannot be translated is relayed, and said (Responses and Messages
    // go again translated instead: see the translation tests).
    remote_.set_script(answer_json(404, R"({"detail":"Not Found"})"));
    const HttpReply missing = post("/v1/embeddings", R"({"model":"gpt"})");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"detail":"Not Found"})");
    EXPECT_TRUE(proxy_->wait_for_output("The back end answered 404 Not Found to POST http://" + remote_.authority() +
                                        "/v1/embeddings: does it serve this endpoint?"));
}

TEST_P(Protocols, ExactlyOneContentTypeNoExpectAndIdentity) {
    start();
    remote_.set_script(answer_json(200, "{}"));
    // At 2 MiB the body is past the size at which libcurl, left to itself, adds "Expect:
    // 100-continue" to an HTTP/1.1 POST, so the check for a missing expect header below has
    // something to catch.
    const std::string large = R"({"model":"gpt","input":")" + std::string(2 * 1024 * 1024, 'i') + R"("})";
    const HttpReply reply = post("/v1/responses", large, {"Accept-Encoding: gzip", "Cookie: c=1"});
    EXPECT_EQ(reply.status, 200);
    ASSERT_EQ(remote_.requests().size(), 1u);
    const ReceivedRequest received = remote_.requests()[0];
    int content_types = 0;
    // Counted by hand over the full list, because looking the header up by name yields one value
    // and would hide a duplicate.
    for (const auto& header : received.headers) {
        content_types += http_client::same_header_name(header.name, "content-type") ? 1 : 0;
    }
    EXPECT_EQ(content_types, 1);
    EXPECT_EQ(received.header("content-type"), "application/json");
    EXPECT_FALSE(received.header("expect").has_value());
    EXPECT_FALSE(received.header("cookie").has_value());
    EXPECT_EQ(received.header("accept-encoding"), "identity");
    EXPECT_EQ(received.body, large);
}

TEST_P(Protocols, AWebSocketUpgradeIsAskedToUseHttp) {
    start();
    // HTTP/1.1 is fixed here whatever the parameter, since HTTP/2 has no Upgrade header; both
    // instances of this test therefore send the same request.
    const HttpReply reply = perform(HttpCall{"GET", proxy_->url("/v1/responses"),
                                             {"Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13",
                                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="},
                                             std::nullopt, Protocol::Http1, false});
    EXPECT_EQ(reply.status, 426);
    EXPECT_EQ(reply.body,
              R"({"error":{"message":"WebSocket is not served on /v1/responses: send the request as an HTTP POST",)"
              R"("type":"invalid_request_error","param":null,"code":null}})");
}

TEST_P(Protocols, AClientThatLeavesClosesTheBackEndTransfer) {
    start();
    // The two rounds differ in what the proxy is waiting for when the client goes: the back end's
    // response head, or more of a body that has begun.
    for (const bool after_head : {false, true}) {
        // The back end's thread may outlive this iteration: what it sets is shared.
        const auto back_end_saw_close = std::make_shared<std::atomic<bool>>(false);
        remote_.set_script([=](ServerConnection& connection, const ReceivedRequest&) {
            if (after_head) {
                // The chunk holds the 6 bytes "event:", an event that is begun and not finished,
                // so the proxy is left in the middle of a stream.
                connection.write("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n"
                                 "6\r\nevent:\r\n");
            }
            *back_end_saw_close = connection.wait_peer_closed(10s);
            return false;
        });
        const auto start_time = std::chrono::steady_clock::now();
        // The callback returns false at the first data it gets. Before the head there is no data,
        // which leaves the 300ms limit to end the call.
        post_receiving(proxy_->url("/v1/messages"), R"({"model":"claude","stream":true})", GetParam(),
                       [](std::string_view) { return false; }, 300ms);
        // Gives up after 5s so that a close that never comes fails the test instead of hanging it.
        // The back end waits up to 10s, longer than this loop, so its own timeout cannot end the
        // wait first.
        while (!*back_end_saw_close && std::chrono::steady_clock::now() - start_time < 5s) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(*back_end_saw_close) << (after_head ? "after the head" : "before the head");
        // The clock started before the client's call, so the bound is the client's 300ms plus one
        // second for the close to travel through the proxy.
        EXPECT_LT(std::chrono::steady_clock::now() - start_time, 1300ms) << after_head;
    }
}

TEST_P(Protocols, PingsKeepAStreamAliveAndSilenceBreaksIt) {
    start("  upstream_timeout_secs: 2\n");
    // Returns a script that sends the head at once and then sleeps before each ping, so the gap is
    // a silence within an open stream and not a late response head.
    const auto stream_with_gaps = [](std::chrono::milliseconds gap, int pings) {
        return [=](ServerConnection& connection, const ReceivedRequest&) {
            if (!connection.write("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n")) {
                return false;
            }
            const std::string ping = "event: ping\ndata: {\"type\": \"ping\"}\n\n";
            for (int i = 0; i < pings; ++i) {
                std::this_thread::sleep_for(gap);
                std::ostringstream chunk;
                // The ping is 36 bytes long, so its size line reads 24 in hex.
                chunk << std::hex << ping.size() << "\r\n" << ping << "\r\n";
                if (!connection.write(chunk.str())) {
                    return false;
                }
            }
            return connection.write("0\r\n\r\n");
        };
    };
    // A ping every second, for five seconds, under a limit of two: the stream completes.
    remote_.set_script(stream_with_gaps(1000ms, 5));
    // The whole stream takes about 5s under a limit of 2s, so it can complete only if the limit
    // measures the time since the last data and not the length of the transfer.
    const HttpReply alive = post("/v1/messages", R"({"model":"claude","stream":true})");
    EXPECT_TRUE(alive.error.empty()) << alive.error;
    EXPECT_EQ(alive.status, 200);
    // A silence of four seconds: cut, and visibly so.
    remote_.set_script(stream_with_gaps(4000ms, 1));
    const HttpReply silent = post("/v1/messages", R"({"model":"claude","stream":true})");
    // The failure has to show as a transfer error: a stream that was cut but ended normally would
    // look complete to the client.
    EXPECT_FALSE(silent.error.empty());
    // Exactly 1, so the stream kept alive by pings was not counted as broken.
    EXPECT_EQ(stats_counter(*proxy_, {"remote", "stream_mid_errors"}), 1u);
}

TEST_P(Protocols, InBandErrorsAreRelayedAndCounted) {
    start();
    // The error arrives as an event inside a 200 answer that ends normally, so neither the status
    // nor the transfer reveals it; the proxy has to recognise the event itself to count it.
    const std::string stream =
        "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":2}}}\n\n"
        "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n";
    remote_.set_script(answer_stream(200, {stream}));
    const HttpReply reply = post("/v1/messages", R"({"model":"claude","stream":true})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, stream);
    EXPECT_NE(metrics().find("tovarlen_stream_error_events_total{endpoint=\"messages\",route=\"remote\"} 1\n"),
              std::string::npos);
}

// Runs each test of the suite once per client protocol; the lambda turns the parameter into a
// readable suffix for the test's name.
INSTANTIATE_TEST_SUITE_P(Protocols, Protocols, ::testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& info) { return info.param == Protocol::Http1 ? "Http1" : "Http2"; });

// No key of any kind reaches the log, curl's own lines included.
TEST(ProtocolKeys, NoKeyValueInATraceLog) {
    MockBackend remote;
    MockBackend team;
    const std::uint16_t port = free_port();
    std::string config = config_yaml(port, remote.base_url(), "http://127.0.0.1:9/v1/chat/completions",
                                     "upstreams:\n  - {name: team, url: 'http://" + team.authority() +
                                         "/v1', anthropic_url: 'http://" + team.authority() +
                                         "', api_key: 'tk', models: [m1]}\n");
    config.insert(config.find("server:\n") + 8, "  anthropic_upstream_url: \"http://" + remote.authority() + "\"\n");
    ProxyProcess proxy(port, config, {"-l", "trace"});
    // The two models take different keys through the proxy: "claude" goes to the default remote
    // with the client's key, and "m1" goes to the team upstream, where the configured key replaces
    // it.
    for (const char* model : {"claude", "m1"}) {
        const HttpReply reply = perform(HttpCall{"POST", proxy.url("/v1/messages"),
                                                 {"Content-Type: application/json", "x-api-key: ck-12"},
                                                 std::string(R"({"model":")") + model + R"("})", Protocol::Http1, false});
        EXPECT_EQ(reply.status, 200) << model;
    }
    // Proves that both keys were really sent, without which their absence from the log would mean
    // nothing.
    EXPECT_EQ(remote.requests()[0].header("x-api-key"), "ck-12");
    EXPECT_EQ(team.requests()[0].header("x-api-key"), "tk");
    // Waits until a line naming the header has been logged, so the searches below run on a log
    // that covers the place where a key could appear.
    ASSERT_TRUE(proxy.wait_for_output("x-api-key"));
    const std::string log = proxy.out();
    EXPECT_EQ(log.find("ck-12"), std::string::npos) << log;
    // Searched together with the colon and space that precede a header's value, because the two
    // letters alone could turn up in unrelated log text.
    EXPECT_EQ(log.find(": tk"), std::string::npos) << log;
}

}  // namespace
}  // namespace tovarlen::e2e
