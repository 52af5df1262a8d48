// Claude Code's and Codex's protocols through the proxy to a back end that speaks only chat
// completions, over both HTTP versions, whole and streamed: a tool round trip each, with the exact
// chat request the back end received and the exact answer the client got.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <atomic>
#include <sstream>

#include "e2e/h2_client.hpp"
#include "e2e/http_call.hpp"
#include "e2e/ledger_reader.hpp"
#include "e2e/mock_backend.hpp"
#include "e2e/proxy_process.hpp"

namespace tovarlen::e2e {
namespace {

namespace json = boost::json;

// Frames ready-made event texts as a complete HTTP/1.1 answer, with one transfer chunk per string.
// Each chunk starts with its size in hexadecimal bytes, so a 30-byte event goes out as "1e", CRLF,
// the event, CRLF. The closing zero-size chunk marks a proper end of the body, so a script that
// wants a broken stream has to build its bytes by hand. Strings must not be empty: an empty one
// would itself be written as a zero-size chunk and end the body early.
std::string chunked(const std::vector<std::string>& events) {
    std::string out = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";
    for (const std::string& event : events) {
        std::ostringstream chunk;
        chunk << std::hex << event.size() << "\r\n" << event << "\r\n";
        out += chunk.str();
    }
    return out + "0\r\n\r\n";
}

// The arguments a model would write for each tool.
std::string arguments_for(std::string_view tool) {
    // The test on Claude Code's protocol offers this tool. The text is 16 bytes long, and the
    // streamed answer cuts it after nine, in the middle of the key: {"command and then ":"ls"}.
    // Its expected delta events spell out exactly these two halves.
    if (tool == "Bash") {
        return R"({"command":"ls"})";
    }
    // In this raw string \n and \" are JSON escapes, so the decoded input holds real line breaks
    // and quotes, plus a two-byte é. The proxy has to undo one level of JSON and write another
    // without damaging any of them. The Codex test holds the same text, already decoded, in its
    // patch constant, so the two must be changed together.
    if (tool == "apply_patch") {
        return R"({"input":"*** Begin Patch\n\"q\" é\n*** End Patch"})";
    }
    return "{}";
}

// A back end that speaks only chat completions (anything else is 404): the first turn asks for
// the request's first tool, a turn that holds a tool's result answers "done.".
bool chat_only(ServerConnection& connection, const ReceivedRequest& request) {
    if (!request.target.ends_with("/chat/completions")) {
        return answer_json(404, R"({"error":{"message":"Not Found"}})")(connection, request);
    }
    // Expects the shape the proxy's translated requests have in these tests: a JSON object with
    // messages and, on a first turn, a non-empty tools array. Boost.JSON's at() and as_object()
    // throw on anything else, so a new test whose first turn offers no tools needs another script.
    const json::object body = json::parse(request.body).as_object();
    const bool stream = body.contains("stream") && body.at("stream").as_bool();
    bool answered_tool = false;
    // The client sends the whole conversation with each turn, so the script keeps no state: it
    // looks for a message with the role tool anywhere in the list. That only works if the proxy
    // turns a tool_result block or a custom_tool_call_output item into such a message; otherwise
    // the second turn would be answered with the tool call again.
    for (const json::value& message : body.at("messages").as_array()) {
        answered_tool = answered_tool || message.as_object().at("role") == "tool";
    }
    // Chat counts cached tokens inside prompt_tokens: 40 in all, 10 of them cached. The Messages
    // answer must therefore report 30 input tokens and 10 read from the cache, while the Responses
    // answer keeps 40 with 10 cached as a detail and a total of 40 + 7 = 47.
    const std::string usage = R"("usage":{"prompt_tokens":40,"completion_tokens":7,"prompt_tokens_details":{"cached_tokens":10}})";
    if (answered_tool) {
        if (!stream) {
            return answer_json(200, R"({"id":"chatcmpl-2","model":"qwen-chat","choices":[{"index":0,"message":)"
                                    R"({"role":"assistant","content":"done."},"finish_reason":"stop"}],)" + usage + "}")(
                connection, request);
        }
        // "done." arrives as "do" and "ne.", and the tests look for one of these pieces to see
        // that deltas are passed on separately. The usage follows in an event of its own with
        // empty choices, after the finish reason, and shares its transfer chunk with the [DONE]
        // event, so the reader can't take a chunk for an event.
        return connection.write(chunked({
            R"(data: {"id":"chatcmpl-2","model":"qwen-chat","choices":[{"index":0,"delta":{"role":"assistant","content":"do"}}]})" "\n\n",
            R"(data: {"id":"chatcmpl-2","choices":[{"index":0,"delta":{"content":"ne."},"finish_reason":"stop"}]})" "\n\n",
            R"(data: {"id":"chatcmpl-2","choices":[],)" + usage + "}\n\ndata: [DONE]\n\n"}));
    }
    // Naming the tool from the request makes one script serve both protocols, and it shows that
    // the first tool offered got through the translation under its own name.
    const std::string tool =
        std::string(body.at("tools").as_array()[0].as_object().at("function").as_object().at("name").as_string());
    const std::string arguments = arguments_for(tool);
    // In chat completions a function's arguments are a JSON text carried inside a string.
    // Serializing that text as a string value adds the outer quotes and the second level of
    // escaping, so it can be pasted into the answer as it is.
    const std::string quoted = json::serialize(json::value(arguments));
    if (!stream) {
        return answer_json(200, R"({"id":"chatcmpl-1","model":"qwen-chat","choices":[{"index":0,"message":{"role":"assistant",)"
                                R"("content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":")" +
                                    tool + R"(","arguments":)" + quoted + R"(}}]},"finish_reason":"tool_calls"}],)" + usage +
                                    "}")(connection, request);
    }
    // The cut after nine bytes leaves {"command for Bash and {"input": for apply_patch, so the
    // first falls within a key and the second just before the value. Neither piece is valid JSON
    // alone. Each is quoted separately to be a string of its own. substr(9) throws for a text
    // shorter than nine bytes, so arguments used for a streamed call must be at least that long.
    const std::string first = json::serialize(json::value(arguments.substr(0, 9)));
    const std::string rest = json::serialize(json::value(arguments.substr(9)));
    // The call's id and name come once, with empty arguments; the later pieces are tied to it by
    // index 0 alone. The finish reason and then the usage arrive in separate events, so a
    // translator that needs both for one closing event has to hold the first until the second is
    // there.
    return connection.write(chunked({
        R"(data: {"id":"chatcmpl-1","model":"qwen-chat","choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":")" +
            tool + R"(","arguments":""}}]}}]})" "\n\n",
        R"(data: {"id":"chatcmpl-1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":)" + first +
            "}}]}}]}\n\n",
        R"(data: {"id":"chatcmpl-1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":)" + rest +
            "}}]}}]}\n\n",
        R"(data: {"id":"chatcmpl-1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})" "\n\n",
        R"(data: {"id":"chatcmpl-1","choices":[],)" + usage + "}\n\ndata: [DONE]\n\n"}));
}

// A back end whose model takes no reasoning effort (as chat back ends answer for models that do
// not reason), and whose streams break after their first text.
bool no_effort_and_breaking(ServerConnection& connection, const ReceivedRequest& request) {
    if (!request.target.ends_with("/chat/completions")) {
        return answer_json(404, R"({"error":{"message":"Not Found"}})")(connection, request);
    }
    const json::object body = json::parse(request.body).as_object();
    // This check comes before the one for streaming, so a streamed request is refused with a plain
    // JSON 400 as well. The param field names the refused parameter, and the request is accepted
    // as soon as that field is gone.
    if (body.contains("reasoning_effort")) {
        return answer_json(400, R"({"error":{"message":"Unsupported parameter: 'reasoning_effort' is not supported with )"
                                R"(this model.","type":"invalid_request_error","param":"reasoning_effort"}})")(connection,
                                                                                                              request);
    }
    // Tests for the field's presence, not its value: the script counts on the proxy leaving stream
    // out of a request for a whole answer, as the exact chat requests in the round-trip tests
    // require.
    if (!body.contains("stream")) {
        return answer_json(200, R"({"id":"c3","choices":[{"index":0,"message":{"role":"assistant","content":"ok"},)"
                                R"("finish_reason":"stop"}]})")(connection, request);
    }
    // Built by hand because chunked() would add the closing zero-size chunk. Here the transfer
    // chunk itself is complete, so "hal" is readable, but no finish reason, [DONE] event or end of
    // body follows.
    const std::string head = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";
    const std::string chunk = R"(data: {"id":"c3","choices":[{"index":0,"delta":{"content":"hal"}}]})" "\n\n";
    std::ostringstream size;
    size << std::hex << chunk.size();
    connection.write(head + size.str() + "\r\n" + chunk + "\r\n");
    return false;  // the connection closes mid-stream
}

// One way for the client to ask: the HTTP version it speaks to the proxy, and whether it wants the
// answer streamed. The suite at the bottom runs each parameterized test with all four
// combinations.
struct Form {
    Protocol protocol;
    bool stream;
};

// Gives each test its own back end and its own proxy process, so what a proxy has learned about
// the back end (a 404, a refused parameter), its ledger and its counters start afresh. Exact
// request lists and counter values such as 2 or 4 depend on that. Members are destroyed in reverse
// order, so the proxy goes before the back end it is connected to.
class Translation : public ::testing::TestWithParam<Form> {
protected:
    Translation() {
        // Set before the proxy starts, so the back end has its script from the first connection
        // on. A test may replace it later, before it posts.
        back_end_.set_script(chat_only);
        port_ = free_port();
        // The upstream is configured with a URL, a key and two models but nothing about the
        // protocols it speaks, so the tests see how the proxy deals with that by itself. Both
        // clients' models are listed, which lets one back end serve both protocols.
        proxy_ = std::make_unique<ProxyProcess>(
            port_, config_yaml(port_, back_end_.base_url(), back_end_.chat_url(),
                               "upstreams:\n  - {name: chatonly, url: \"" + back_end_.base_url() +
                                   "\", api_key: ck-key-12345678, models: [claude-sonnet-4-5, gpt-5-codex]}\n"));
    }

    // A broken translated stream ends in a reset: what came before it must reach the test.
    HttpReply post(const std::string& path, const std::string& body) {
        return perform_keeping_broken_streams(HttpCall{"POST", proxy_->url(path),
                                                       {"Content-Type: application/json", "x-api-key: client-key"},
                                                       body, GetParam().protocol, false});
    }

    // The chat requests the back end received, as JSON.
    std::vector<json::value> chat_requests() const {
        // Keeps the order of arrival and skips other paths, such as a /v1/responses attempt that
        // got a 404. On the way it checks each chat request's credentials: the upstream's
        // configured key as a bearer token, and no x-api-key header, which is where the client put
        // its own key. Calling this therefore adds checks to a test, even if the result is hardly
        // used.
        std::vector<json::value> requests;
        for (const ReceivedRequest& request : back_end_.requests()) {
            if (request.target == "/v1/chat/completions") {
                EXPECT_EQ(request.header("authorization"), "Bearer ck-key-12345678");
                EXPECT_FALSE(request.header("x-api-key").has_value());
                requests.push_back(json::parse(request.body));
            }
        }
        return requests;
    }

    MockBackend back_end_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ProxyProcess> proxy_;
};

// Starts with a comma because it is appended after the last field of an expected chat request. A
// streamed chat answer carries its usage only if asked to, so the proxy must add stream_options
// itself: the clients' requests in these tests don't have it.
const std::string kStreamOptions = R"(,"stream":true,"stream_options":{"include_usage":true})";

// Plays two turns of one conversation. The first must come back as a tool_use block, the second
// sends that tool's result and gets text. After that the test compares what the back end received,
// then the ledger, the counter and the log, and ends with a token count.
TEST_P(Translation, ClaudeCodesToolRoundTrip) {
    const bool stream = GetParam().stream;
    const std::string tools =
        R"("tools":[{"name":"Bash","description":"Runs a command","input_schema":{"type":"object","properties":{"command":{"type":"string"}}}}])";
    const std::string turn1 = R"({"model":"claude-sonnet-4-5","max_tokens":1024,)" +
                              std::string(stream ? R"("stream":true,)" : "") +
                              R"("system":[{"type":"text","text":"You are Claude Code."}],)"
                              R"("messages":[{"role":"user","content":"list the files"}],)" + tools + "}";
    const HttpReply first = post("/v1/messages?beta=true", turn1);
    EXPECT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.header("x-tovarlen-route"), "remote");
    // Derived from the back end's 40 prompt tokens with 10 cached: 40 - 10 = 30 fresh. Nothing in
    // a chat answer here reports cache writes, so that count is 0.
    const std::string usage =
        R"("usage":{"input_tokens":30,"cache_creation_input_tokens":0,"cache_read_input_tokens":10,"output_tokens":7})";
    if (stream) {
        EXPECT_EQ(first.header("content-type"), "text/event-stream");
        // Compared byte for byte, so event order and field order count too. The usage in
        // message_start is all zeros because the back end sends its numbers last; the real ones
        // come in message_delta, together with the stop reason. The back end's empty first
        // arguments piece yields no delta event, and the other two pass through cut where the back
        // end cut them. The model is the one the back end named, not the one requested.
        EXPECT_EQ(first.body,
                  "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_chatcmpl-1\",\"type\":\"message\","
                  "\"role\":\"assistant\",\"model\":\"qwen-chat\",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,"
                  "\"usage\":{\"input_tokens\":0,\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":0,\"output_tokens\":0}}}\n\n"
                  "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
                  "{\"type\":\"tool_use\",\"id\":\"call_1\",\"name\":\"Bash\",\"input\":{}}}\n\n"
                  "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
                  "{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"command\"}}\n\n"
                  "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
                  "{\"type\":\"input_json_delta\",\"partial_json\":\"\\\":\\\"ls\\\"}\"}}\n\n"
                  "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
                  "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\","
                  "\"stop_sequence\":null}," + usage + "}\n\n"
                  "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
    } else {
        EXPECT_EQ(first.header("content-type"), "application/json");
        // Both sides are parsed first, so the order of fields within an object doesn't matter,
        // while the order in arrays does. Unlike the streamed form, input is an object here: the
        // proxy has to parse the arguments text.
        EXPECT_EQ(json::parse(first.body),
                  json::parse(R"({"id":"msg_chatcmpl-1","type":"message","role":"assistant","model":"qwen-chat",)"
                              R"("content":[{"type":"tool_use","id":"call_1","name":"Bash","input":{"command":"ls"}}],)"
                              R"("stop_reason":"tool_use","stop_sequence":null,)" + usage + "}"));
    }

    // Repeats the first turn's messages and adds the call and its result, linked by the id call_1
    // from the first answer. Messages puts the result in a user message, which the proxy must not
    // pass on as ordinary user text.
    const std::string turn2 =
        R"({"model":"claude-sonnet-4-5","max_tokens":1024,)" + std::string(stream ? R"("stream":true,)" : "") +
        R"("system":[{"type":"text","text":"You are Claude Code."}],"messages":[)"
        R"({"role":"user","content":"list the files"},)"
        R"({"role":"assistant","content":[{"type":"tool_use","id":"call_1","name":"Bash","input":{"command":"ls"}}]},)"
        R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":"a.txt"}]}],)" + tools + "}";
    const HttpReply second = post("/v1/messages?beta=true", turn2);
    EXPECT_EQ(second.status, 200) << second.body;
    if (stream) {
        EXPECT_NE(second.body.find(R"("delta":{"type":"text_delta","text":"do"})"), std::string::npos) << second.body;
        EXPECT_NE(second.body.find(R"("delta":{"stop_reason":"end_turn","stop_sequence":null})"), std::string::npos);
    } else {
        EXPECT_EQ(json::parse(second.body).at("content"), json::parse(R"([{"type":"text","text":"done."}])"));
    }

    const std::string options = stream ? kStreamOptions : "";
    const std::string chat_tools =
        R"("tools":[{"type":"function","function":{"name":"Bash","description":"Runs a command",)"
        R"("parameters":{"type":"object","properties":{"command":{"type":"string"}}}}}])";
    // Pins the translation of both turns: the system blocks become a leading system message,
    // input_schema becomes parameters, the tool_use input object becomes an arguments string, and
    // the tool_result becomes a message with the role tool. max_tokens keeps its name and value.
    // The stream fields must be absent altogether for a whole answer.
    EXPECT_EQ(chat_requests(),
              (std::vector<json::value>{
                  json::parse(R"({"model":"claude-sonnet-4-5","messages":[{"role":"system","content":"You are Claude Code."},)"
                              R"({"role":"user","content":"list the files"}],)" + chat_tools + R"(,"max_tokens":1024)" +
                              options + "}"),
                  json::parse(R"({"model":"claude-sonnet-4-5","messages":[{"role":"system","content":"You are Claude Code."},)"
                              R"({"role":"user","content":"list the files"},)"
                              R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)"
                              R"("function":{"name":"Bash","arguments":"{\"command\":\"ls\"}"}}]},)"
                              R"({"role":"tool","tool_call_id":"call_1","content":"a.txt"}],)" + chat_tools +
                              R"(,"max_tokens":1024)" + options + "}")}));
    // Runs before the token count is requested below, so it covers just the two turns. There was
    // no first try at the client's own protocol here, unlike the Responses requests in the next
    // test.
    for (const ReceivedRequest& request : back_end_.requests()) {
        EXPECT_EQ(request.target, "/v1/chat/completions");  // never the Messages URL it has not got
    }
    const std::vector<json::object> lines = ledger_objects(*proxy_, 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].at("translated"), json::value(true));
    EXPECT_EQ(lines[0].at("back_end_protocol"), json::value("chat"));
    EXPECT_EQ(lines[0].at("endpoint"), json::value("messages"));
    EXPECT_EQ(lines[0].at("tokens"), json::parse(R"({"fresh_input":30,"output":7,"cache_read":10,"cache_write":0})"));
    // The line break after the 2 is part of the search, so a value such as 20 doesn't match.
    EXPECT_NE(get(proxy_->url("/metrics")).body.find(
                  "tovarlen_translated_requests_total{endpoint=\"messages\",back_end_protocol=\"chat\"} 2\n"),
              std::string::npos);
    EXPECT_TRUE(proxy_->wait_for_output(
        "Messages requests for back end chatonly are translated to chat completions; set anthropic_url to relay them as "
        "they are"));

    // A token count the back end cannot make is estimated.
    const HttpReply count = post("/v1/messages/count_tokens", R"({"model":"claude-sonnet-4-5","messages":[]})");
    EXPECT_EQ(count.status, 200);
    EXPECT_EQ(count.body, R"({"input_tokens":11})");  // a quarter of its 43 bytes, rounded up
}

// Codex's tool is of type custom and takes free text, which chat completions is given as a
// function with a single string parameter, input. The proxy has to wrap the text on the way to the
// back end and unwrap it on the way back. The back end first turns down /v1/responses, so this
// test also covers the step from a failed direct try to a translated one.
TEST_P(Translation, CodexsToolRoundTripAfterA404) {
    const bool stream = GetParam().stream;
    // apply_patch must stay first, since the script calls the first tool it receives. web_search
    // has no function of the client's behind it: the expected chat requests leave it out, and the
    // log has to say so.
    const std::string tools =
        R"("tools":[{"type":"custom","name":"apply_patch","description":"Patches files"},{"type":"web_search"}])";
    const std::string turn1 = R"({"model":"gpt-5-codex","store":false,)" + std::string(stream ? R"("stream":true,)" : "") +
                              R"("input":[{"type":"message","role":"developer","content":[{"type":"input_text","text":"You are Codex."}]},)"
                              R"({"type":"message","role":"user","content":[{"type":"input_text","text":"fix it"}]}],)" +
                              tools + "}";
    const HttpReply first = post("/v1/responses", turn1);
    EXPECT_EQ(first.status, 200) << first.body;
    const std::string patch = "*** Begin Patch\n\"q\" é\n*** End Patch";
    if (stream) {
        EXPECT_EQ(first.header("content-type"), "text/event-stream");
        EXPECT_NE(first.body.find("event: response.created\n"), std::string::npos);
        EXPECT_NE(first.body.find("event: response.custom_tool_call_input.delta\n"), std::string::npos);
        EXPECT_NE(first.body.find(R"("item":{"type":"custom_tool_call","id":"ctc_chatcmpl-1_0","status":"completed",)"
                                  R"("call_id":"call_1","name":"apply_patch","input":"*** Begin Patch\n\"q\" é\n*** End Patch"})"),
                  std::string::npos)
            << first.body;
        EXPECT_NE(first.body.find("event: response.completed\n"), std::string::npos);
    } else {
        // created_at depends on when the test runs, so it is removed before the exact comparison.
        // The erase also leaves a missing field unnoticed. The ids are derived from the back end's
        // chatcmpl-1, which makes them predictable.
        json::value answer = json::parse(first.body);
        answer.as_object().erase("created_at");
        EXPECT_EQ(answer, json::parse(R"({"id":"resp_chatcmpl-1","object":"response","status":"completed","model":"qwen-chat",)"
                                      R"("output":[{"type":"custom_tool_call","id":"ctc_chatcmpl-1_0","status":"completed",)"
                                      R"("call_id":"call_1","name":"apply_patch","input":)" + json::serialize(json::value(patch)) +
                                      R"(}],"usage":{"input_tokens":40,"input_tokens_details":{"cached_tokens":10},)"
                                      R"("output_tokens":7,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":47}})"));
    }
    const std::string turn2 =
        R"({"model":"gpt-5-codex","store":false,)" + std::string(stream ? R"("stream":true,)" : "") +
        R"("input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"fix it"}]},)"
        R"({"type":"custom_tool_call","call_id":"call_1","name":"apply_patch","input":)" + json::serialize(json::value(patch)) +
        R"(},{"type":"custom_tool_call_output","call_id":"call_1","output":"Done!"}],)" + tools + "}";
    const HttpReply second = post("/v1/responses", turn2);
    EXPECT_EQ(second.status, 200) << second.body;
    // The streamed form looks for the second piece alone, since "done." never appears in one
    // delta; the whole form has the text in one string.
    EXPECT_NE(second.body.find(stream ? R"("delta":"ne.")" : R"("text":"done.")"), std::string::npos) << second.body;

    // The back end's 404 to /v1/responses is remembered: only the first request tried it.
    std::vector<std::string> targets;
    for (const ReceivedRequest& request : back_end_.requests()) {
        targets.push_back(request.target);
    }
    EXPECT_EQ(targets, (std::vector<std::string>{"/v1/responses", "/v1/chat/completions", "/v1/chat/completions"}));
    const std::string options = stream ? kStreamOptions : "";
    const std::string chat_tools =
        R"("tools":[{"type":"function","function":{"name":"apply_patch","description":"Patches files",)"
        R"("parameters":{"type":"object","properties":{"input":{"type":"string","description":"The tool's input, as free text"}},)"
        R"("required":["input"],"additionalProperties":false}}}])";
    // The developer message becomes a system message, and the custom call and its output become an
    // assistant tool call and a tool message. For the arguments the patch is serialized twice:
    // once as the object {"input": ...}, and then that text as a JSON string.
    EXPECT_EQ(chat_requests(),
              (std::vector<json::value>{
                  json::parse(R"({"model":"gpt-5-codex","messages":[{"role":"system","content":"You are Codex."},)"
                              R"({"role":"user","content":"fix it"}],)" + chat_tools + options + "}"),
                  json::parse(R"({"model":"gpt-5-codex","messages":[{"role":"user","content":"fix it"},)"
                              R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)"
                              R"("function":{"name":"apply_patch","arguments":)" +
                              json::serialize(json::value(json::serialize(json::object{{"input", patch}}))) + R"(}}]},)"
                              R"({"role":"tool","tool_call_id":"call_1","content":"Done!"}],)" + chat_tools + options + "}")}));
    EXPECT_TRUE(proxy_->wait_for_output("The back end chatonly answered 404 to a responses request"));
    EXPECT_TRUE(proxy_->wait_for_output("The provider's own tool web_search is left out"));
    const std::vector<json::object> lines = ledger_objects(*proxy_, 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].at("attempts").as_array().size(), 2u);  // the 404, then the translated request
    EXPECT_EQ(lines[0].at("attempts").as_array()[0].at("status"), json::value(404));
    // The second turn went straight to chat completions, which the ledger shows as a single
    // attempt.
    EXPECT_EQ(lines[1].at("attempts").as_array().size(), 1u);

    // Only stateless requests are translated.
    const HttpReply stored = post("/v1/responses", R"({"model":"gpt-5-codex","store":true,"input":"hi"})");
    EXPECT_EQ(stored.status, 400);
    EXPECT_NE(stored.body.find("Only stateless requests can be translated"), std::string::npos) << stored.body;
    EXPECT_EQ(back_end_.requests().size(), 3u);
}

// A model that refuses the reasoning effort gets the request again at once without it, and every
// later one goes without; a broken chat stream ends a Messages answer with its error event and an
// abnormal end, a Responses answer with response.failed, which is its end.
TEST_P(Translation, ARefusedReasoningEffortAndABrokenStream) {
    // Replaces the fixture's script while the proxy is already running; no request has been sent
    // yet, so the proxy has learned nothing from the earlier one.
    back_end_.set_script(no_effort_and_breaking);
    const bool stream = GetParam().stream;
    const std::string maybe_stream = stream ? R"("stream":true,)" : "";
    // The thinking budget is what makes the translated request carry a reasoning_effort. The two
    // attempts are the refused request and the same one without the field, and the client sees
    // only the 200.
    const HttpReply messages = post("/v1/messages", R"({"model":"claude-sonnet-4-5","max_tokens":100,)" + maybe_stream +
                                                        R"("thinking":{"type":"enabled","budget_tokens":2000},)"
                                                        R"("messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(messages.status, 200);
    EXPECT_EQ(messages.header("x-tovarlen-attempts"), "2");
    // Uses the same model as the Messages request on purpose, since the refusal is remembered for
    // a back end and model. Had it been forgotten, there would be three attempts: the 404, a
    // refused chat request and a repeat.
    const HttpReply responses = post("/v1/responses", R"({"model":"claude-sonnet-4-5","store":false,)" + maybe_stream +
                                                          R"("reasoning":{"effort":"high"},"input":"hi"})");
    EXPECT_EQ(responses.status, 200);
    EXPECT_EQ(responses.header("x-tovarlen-attempts"), "2");  // a 404 first: the back end lacks Responses
    if (stream) {
        EXPECT_NE(messages.body.find(R"("delta":{"type":"text_delta","text":"hal"})"), std::string::npos) << messages.body;
        EXPECT_TRUE(messages.body.ends_with("event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"api_error\","
                                            "\"message\":\"The back end's stream broke before its end\"}}\n\n"))
            << messages.body;
        EXPECT_FALSE(messages.error.empty());  // and the answer ends abnormally
        EXPECT_NE(responses.body.find("event: response.failed\n"), std::string::npos) << responses.body;
        EXPECT_TRUE(responses.error.empty()) << responses.error;  // response.failed is the answer's end
    } else {
        EXPECT_EQ(json::parse(messages.body).at("content"), json::parse(R"([{"type":"text","text":"ok"}])"));
        EXPECT_EQ(json::parse(responses.body).at("status"), json::value("completed"));
    }
    std::vector<bool> with_effort;
    for (const json::value& request : chat_requests()) {
        with_effort.push_back(request.as_object().contains("reasoning_effort"));
    }
    // In order: the Messages request with the effort, its repeat without, and the Responses
    // request, which goes without from the start. The 404 attempt isn't in this list because it
    // didn't go to the chat path.
    EXPECT_EQ(with_effort, (std::vector<bool>{true, false, false}));
    const std::vector<json::object> lines = ledger_objects(*proxy_, 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].at("attempts").as_array()[0].at("error"), json::value("refused_field"));
    // The ledger holds stream_broke in both forms: true when the back end cut the stream, false
    // when it gave a whole answer.
    EXPECT_EQ(lines[0].at("stream_broke"), json::value(stream));
    EXPECT_EQ(lines[1].at("stream_broke"), json::value(stream));
    EXPECT_TRUE(proxy_->wait_for_output(
        "The back end chatonly refused reasoning_effort for model=claude-sonnet-4-5: its translated requests go "
        "without it from now on"));
}

// A chat back end's 200 that is no chat completion (HTML, JSON cut short) is the protocol's error,
// never an empty answer: a whole one is the protocol's 502, a stream ends with its error event. The
// ledger and /metrics say so.
TEST_P(Translation, AnAnswerThatIsNoChatCompletionIsAnError) {
    const bool stream = GetParam().stream;
    const std::string maybe_stream = stream ? R"("stream":true,)" : "";
    // The first body isn't JSON at all, the second is a believable completion that stops within a
    // string. Both arrive with status 200, so the proxy can only tell from the content that
    // something is wrong.
    for (const std::string body : {"<html>oops</html>", R"({"id":"c1","choices":[{"message":{"content":"he)"}) {
        // Body and stream are captured by value because the script stays installed after this pass
        // of the loop has ended and its body variable is gone.
        back_end_.set_script([body, stream](ServerConnection& connection, const ReceivedRequest& request) {
            if (!request.target.ends_with("/chat/completions")) {
                return answer_json(404, "{}")(connection, request);
            }
            // For a stream the body is sent without a "data:" prefix, yet the transfer ends
            // properly with its zero-size chunk. The failure must therefore come from the missing
            // events, not from a cut connection.
            return stream ? connection.write(chunked({body})) : answer_json(200, body)(connection, request);
        });
        const HttpReply messages = post("/v1/messages", R"({"model":"claude-sonnet-4-5","max_tokens":9,)" + maybe_stream +
                                                            R"("messages":[{"role":"user","content":"hi"}]})");
        const HttpReply responses = post("/v1/responses", R"({"model":"gpt-5-codex",)" + maybe_stream + R"("input":"hi"})");
        if (stream) {
            EXPECT_NE(messages.body.find("event: error\n"), std::string::npos) << messages.body;
            // Without this check, a proxy could send the error event and then still close the
            // message as if it were complete.
            EXPECT_EQ(messages.body.find("message_stop"), std::string::npos) << messages.body;
            EXPECT_FALSE(messages.error.empty());
            EXPECT_NE(responses.body.find("event: response.failed\n"), std::string::npos) << responses.body;
            EXPECT_EQ(responses.body.find("response.completed"), std::string::npos) << responses.body;
        } else {
            EXPECT_EQ(messages.status, 502) << messages.body;
            EXPECT_EQ(json::parse(messages.body).at("type"), json::value("error")) << messages.body;
            EXPECT_EQ(responses.status, 502) << responses.body;
            EXPECT_TRUE(json::parse(responses.body).at("error").is_object()) << responses.body;
        }
    }
    // Two bodies times two protocols make four answers, and the same four are expected in the
    // counter below. Streams count as stream breaks and whole answers as decode errors; the 404 to
    // the Responses path belongs to neither.
    for (const json::object& line : ledger_objects(*proxy_, 4)) {
        EXPECT_TRUE(line.contains("unreadable") && line.at("unreadable").is_string()) << json::serialize(line);
        if (stream) {
            EXPECT_EQ(line.at("stream_broke"), json::value(true)) << json::serialize(line);
        } else {
            EXPECT_EQ(line.at("status"), json::value(502)) << json::serialize(line);
        }
    }
    EXPECT_NE(get(proxy_->url("/metrics")).body.find(stream ? "tovarlen_stream_breaks_total 4\n"
                                                            : "tovarlen_backend_errors_total{class=\"decode\"} 4\n"),
              std::string::npos);
    EXPECT_TRUE(proxy_->wait_for_output(stream ? "Stream unreadable (model=" : "Unreadable answer (endpoint="));
}

// The names become Http1Whole, Http1Stream, Http2Whole and Http2Stream. GoogleTest needs them to
// be unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(Forms, Translation,
                         ::testing::Values(Form{Protocol::Http1, false}, Form{Protocol::Http1, true},
                                           Form{Protocol::Http2, false}, Form{Protocol::Http2, true}),
                         [](const auto& info) {
                             return std::string(info.param.protocol == Protocol::Http1 ? "Http1" : "Http2") +
                                    (info.param.stream ? "Stream" : "Whole");
                         });

// A tool call whose arguments never end (1 GiB in 1 KiB pieces): the Responses stream gathers them
// for its done event only up to its bound, then ends with response.failed, in flat memory.
TEST(TranslationBounds, EndlessArgumentsEndWithResponseFailedInFlatMemory) {
    MockBackend back_end;
    // Counts the bytes of arguments the back end managed to send. The script adds to it while the
    // test's own code reads it later, hence the atomic.
    std::atomic<std::uint64_t> sent{0};
    back_end.set_script([&sent](ServerConnection& connection, const ReceivedRequest& request) {
        if (!request.target.ends_with("/chat/completions")) {
            return answer_json(404, "{}")(connection, request);
        }
        // Frames one piece as a single transfer chunk, without the head and closing chunk that
        // chunked() adds, because this body is meant to go on.
        const auto chunk = [](const std::string& data) {
            std::ostringstream out;
            out << std::hex << data.size() << "\r\n" << data << "\r\n";
            return out.str();
        };
        // Carries 1024 bytes of arguments and refers to the call by index 0 alone; the id and the
        // name are sent once, in the opening event below.
        std::string piece = chunk(
            R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":")" + std::string(1024, 'x') +
            "\"}}]}}]}\n\n");
        if (!connection.write("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n" +
                              chunk(R"(data: {"id":"c1","choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1",)"
                                    R"("function":{"name":"f","arguments":""}}]}}]})" "\n\n"))) {
            return false;
        }
        std::string batch;
        for (int i = 0; i < 64; ++i) {
            batch += piece;
        }
        // Each batch holds 64 pieces, so 64 KiB of arguments, and 1 GiB would take 16384 batches.
        // The loop normally stops much sooner, when a write fails because the proxy has dropped
        // the connection. The count leaves out the JSON and chunk framing, and a failed batch
        // isn't added.
        while (sent < (std::uint64_t{1} << 30) && connection.write(batch)) {
            sent += 64 * 1024;
        }
        return false;
    });
    const std::uint16_t port = free_port();
    ProxyProcess proxy(port,
                       config_yaml(port, back_end.base_url(), back_end.chat_url(),
                                   "upstreams:\n  - {name: chatonly, url: \"" + back_end.base_url() +
                                       "\", models: [gpt-5-codex], protocols: [chat]}\n"),
                       {}, kMeasuredMemory);
    // Taken once the proxy is up but before the request, so the later comparison measures what
    // this stream added to the peak and not what starting up cost.
    const std::size_t before = proxy.peak_resident_bytes();
    const HttpReply reply = perform_keeping_broken_streams(
        HttpCall{"POST", proxy.url("/v1/responses"), {"Content-Type: application/json"},
                 R"({"model":"gpt-5-codex","stream":true,"input":"hi"})", Protocol::Http1, false});
    // The status is already out when the bound is reached, so the failure can only be told within
    // the stream. The blank line at the end shows that the last event was sent in full.
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body.ends_with("\n\n"));
    const std::size_t failed = reply.body.rfind("event: response.failed\n");
    ASSERT_NE(failed, std::string::npos);
    // Searches from the last response.failed event onwards, so the reason must stand in that event
    // or after it, not somewhere earlier in the stream.
    EXPECT_NE(reply.body.find("longer than the 32 MiB gathered", failed), std::string::npos);
    // Well above the 32 MiB bound, to leave room for data already under way in buffers, and a
    // quarter of the 1 GiB on offer. A proxy that kept reading and threw the rest away would fail
    // here even with flat memory.
    EXPECT_LT(sent.load(), std::uint64_t{256} << 20) << "the proxy stopped reading at its bound";
    if (kMemoryIsMeasurable) {
        // Peak memory can only grow, so this catches a passing spike too. The allowance of 160 MiB
        // covers the gathered 32 MiB several times over but not the whole 1 GiB.
        EXPECT_LT(proxy.peak_resident_bytes(), before + 160 * kMiB);
    }
    const std::vector<json::object> lines = ledger_objects(proxy, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("stream_broke"), json::value(true));
}

}  // namespace
}  // namespace tovarlen::e2e
