// Chat answers that are broken, odd or huge, translated to Messages and Responses, whole and
// streamed: an answer that cannot be read is an error and never an empty success, tool calls are
// never merged and their ids never shared, and what is gathered for later events is bounded.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "translate/chat_stream_text.hpp"
#include "translate/messages.hpp"
#include "translate/responses.hpp"
#include "types/endpoint.hpp"

namespace tovarlen::translate {
namespace {

namespace json = boost::json;
using tovarlen::Protocol;
using tovarlen::protocol_name;

struct Event {
    std::string type;
    json::value data;
};

// The events of a translated stream, each with its data parsed.
std::vector<Event> sse_events_of(const std::string& stream) {
    std::vector<Event> events;
    std::size_t at = 0;
    while ((at = stream.find("event: ", at)) != std::string::npos) {
        const std::size_t type_end = stream.find('\n', at);
        const std::size_t data = stream.find("data: ", type_end) + 6;
        const std::size_t end = stream.find("\n\n", data);
        events.push_back({stream.substr(at + 7, type_end - at - 7), json::parse(stream.substr(data, end - data))});
        at = end;
    }
    return events;
}

std::unique_ptr<StreamTranslator> translator(Protocol protocol) {
    if (protocol == Protocol::Messages) {
        return std::make_unique<MessagesStream>("asked");
    }
    return std::make_unique<ResponsesStream>("asked", std::make_shared<const ToolNames>());
}

// A stream fed whole, then ended as the back end ended it.
std::string translated(Protocol protocol, const std::string& chat_stream) {
    auto into = translator(protocol);
    std::string out = into->feed(chat_stream);
    return out + into->finish();
}

// A call as the agent gets it: its id, name and arguments.
struct Call {
    std::string id;
    std::string name;
    std::string arguments;
    bool operator==(const Call&) const = default;
};

std::vector<Call> messages_calls(const json::array& content) {
    std::vector<Call> calls;
    for (const json::value& block : content) {
        if (block.at("type") == "tool_use") {
            calls.push_back({std::string(block.at("id").as_string()), std::string(block.at("name").as_string()),
                             json::serialize(block.at("input"))});
        }
    }
    return calls;
}

std::vector<Call> responses_calls(const json::array& output) {
    std::vector<Call> calls;
    for (const json::value& item : output) {
        if (item.at("type") == "function_call") {
            calls.push_back({std::string(item.at("call_id").as_string()), std::string(item.at("name").as_string()),
                             json::serialize(json::parse(item.at("arguments").as_string()))});
        }
    }
    return calls;
}

// The calls of a whole answer, translated to `protocol`.
std::vector<Call> whole_calls(Protocol protocol, const std::string& chat_answer) {
    if (protocol == Protocol::Messages) {
        return messages_calls(json::parse(*chat_to_messages(chat_answer, "asked")).at("content").as_array());
    }
    return responses_calls(json::parse(*chat_to_response(chat_answer, "asked", {})).at("output").as_array());
}

// The calls of a stream, translated to `protocol`: the tool_use blocks with their input pieces put
// together, or response.completed's items.
std::vector<Call> stream_calls(Protocol protocol, const std::string& chat_stream) {
    const std::vector<Event> events = sse_events_of(translated(protocol, chat_stream));
    if (protocol == Protocol::Responses) {
        return responses_calls(events.back().data.at("response").at("output").as_array());
    }
    std::vector<Call> calls;
    std::string input;
    for (const Event& event : events) {
        if (event.type == "content_block_start" && event.data.at("content_block").at("type") == "tool_use") {
            const json::value& block = event.data.at("content_block");
            calls.push_back({std::string(block.at("id").as_string()), std::string(block.at("name").as_string()), ""});
            input.clear();
        } else if (event.type == "content_block_delta" && event.data.at("delta").at("type") == "input_json_delta") {
            input += event.data.at("delta").at("partial_json").as_string();
        } else if (event.type == "content_block_stop" && !calls.empty() && calls.back().arguments.empty()) {
            calls.back().arguments = json::serialize(json::parse(input.empty() ? "{}" : input));
        }
    }
    return calls;
}

const Protocol kProtocols[] = {Protocol::Messages, Protocol::Responses};

TEST(HostileAnswers, AWholeAnswerThatIsNoChatCompletionIsAnError) {
    for (const std::string body : {"<html>oops</html>", R"({"id":"c1","choices":[{"message":{"content":"he)", "{}",
                                   R"({"choices":[]})", R"({"choices":"none"})", ""}) {
        EXPECT_FALSE(chat_to_messages(body, "m").has_value()) << body;
        EXPECT_FALSE(chat_to_response(body, "m", {}).has_value()) << body;
    }
}

// A stream that ends without saying so (no finish reason, no [DONE]) or that is no chat stream at
// all ends with the protocol's error, never as a complete answer.
TEST(HostileAnswers, AStreamThatDidNotEndIsAnError) {
    const std::string cut = chat_stream_of({R"({"id":"c1","choices":[{"delta":{"content":"hal"}}]})"});
    for (const std::string& stream : {cut, std::string("<html>oops</html>\n"), std::string()}) {
        const std::string messages = translated(Protocol::Messages, stream);
        EXPECT_NE(messages.find("event: error\n"), std::string::npos) << stream << messages;
        EXPECT_EQ(messages.find("message_stop"), std::string::npos) << messages;
        const std::string responses = translated(Protocol::Responses, stream);
        EXPECT_NE(responses.find("event: response.failed\n"), std::string::npos) << stream << responses;
        EXPECT_EQ(responses.find("response.completed"), std::string::npos) << responses;
    }
    // A finish reason without [DONE] is an end.
    const std::string finished = chat_stream_of({R"({"choices":[{"delta":{"content":"ok"},"finish_reason":"stop"}]})"});
    EXPECT_NE(translated(Protocol::Messages, finished).find("message_stop"), std::string::npos);
    EXPECT_NE(translated(Protocol::Responses, finished).find("response.completed"), std::string::npos);
}

// Indices that are not counts tell calls apart by id; ids missing, empty or repeated are made
// unique, the same way whole and streamed.
TEST(HostileAnswers, ToolCallsAreNeverMergedNorShareAnId) {
    const auto piece = [](const std::string& index, const std::string& id, const std::string& name,
                          const std::string& arguments) {
        std::string call = R"({"function":{)" + (name.empty() ? "" : R"("name":")" + name + R"(",)") +
                           R"("arguments":)" + json::serialize(json::value(arguments)) + "}";
        call += index.empty() ? "" : R"(,"index":)" + index;
        call += id.empty() ? "" : R"(,"id":")" + id + R"(")";
        return R"({"id":"c7","choices":[{"delta":{"tool_calls":[)" + call + "}]}}]}";
    };
    struct Case {
        std::string what;
        std::string index;  // of both calls' pieces
    };
    for (const Case& c : {Case{"index -1", "-1"}, Case{"index \"0\"", "\"0\""}, Case{"index 0.5", "0.5"}}) {
        const std::string stream = chat_stream_of(
            {piece(c.index, "call_a", "f0", ""), piece(c.index, "", "", "{\"k\":"), piece(c.index, "", "", "0}"),
             piece(c.index, "call_b", "f1", "{\"k\":1}"), R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"});
        for (const Protocol protocol : kProtocols) {
            EXPECT_EQ(stream_calls(protocol, stream),
                      (std::vector<Call>{{"call_a", "f0", R"({"k":0})"}, {"call_b", "f1", R"({"k":1})"}}))
                << c.what << " " << protocol_name(protocol);
        }
    }
    // Without ids, with an empty one, with one id twice: ids made up or made unique, alike whole and streamed.
    const std::string whole = R"({"id":"c8","choices":[{"message":{"tool_calls":[)"
                              R"({"function":{"name":"f0","arguments":"{}"}},)"
                              R"({"id":"","function":{"name":"f1","arguments":"{}"}},)"
                              R"({"id":"dup","function":{"name":"f2","arguments":"{}"}},)"
                              R"({"id":"dup","function":{"name":"f3","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})";
    const std::string stream = chat_stream_of(
        {R"({"id":"c8","choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"f0","arguments":"{}"}}]}}]})",
         R"({"id":"c8","choices":[{"delta":{"tool_calls":[{"index":1,"id":"","function":{"name":"f1","arguments":"{}"}}]}}]})",
         R"({"id":"c8","choices":[{"delta":{"tool_calls":[{"index":2,"id":"dup","function":{"name":"f2","arguments":"{}"}}]}}]})",
         R"({"id":"c8","choices":[{"delta":{"tool_calls":[{"index":3,"id":"dup","function":{"name":"f3","arguments":"{}"}}]}}]})",
         R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"});
    const std::vector<Call> expected = {
        {"call_c8_0", "f0", "{}"}, {"call_c8_1", "f1", "{}"}, {"dup", "f2", "{}"}, {"dup_2", "f3", "{}"}};
    for (const Protocol protocol : kProtocols) {
        EXPECT_EQ(whole_calls(protocol, whole), expected) << protocol_name(protocol);
        EXPECT_EQ(stream_calls(protocol, stream), expected) << protocol_name(protocol);
    }
}

// Arguments cut at the end of a Messages stream are never delivered as complete.
TEST(HostileAnswers, CutArgumentsEndAMessagesStreamWithAnError) {
    const std::string cut = chat_stream_of(
        {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{\"a\":"}}]}}]})",
         R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})", "[DONE]"});
    const std::string out = translated(Protocol::Messages, cut);
    EXPECT_TRUE(out.ends_with("event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":"
                              "\"a tool call's arguments were cut before their end\"}}\n\n"))
        << out;
    EXPECT_EQ(out.find("message_stop"), std::string::npos);
}

// What a Responses stream gathers for its done events is bounded: past it, response.failed.
TEST(HostileAnswers, ArgumentsPastTheBoundEndAResponsesStream) {
    ResponsesStream into("asked", std::make_shared<const ToolNames>());
    const std::string piece =
        chat_stream_of({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"arguments":")" +
                        std::string(64 * 1024, 'x') + R"("}}]}}]})"});
    std::string out = into.feed(chat_stream_of(
        {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":""}}]}}]})"}));
    std::size_t fed = 0;
    while (!into.failure() && fed < 2 * StreamTranslator::kMaxGathered) {
        out = into.feed(piece);  // only the last pieces are kept: the test holds no more than the translator
        fed += 64 * 1024;
    }
    ASSERT_TRUE(into.failure().has_value());
    EXPECT_GE(fed, StreamTranslator::kMaxGathered);
    EXPECT_LE(fed, StreamTranslator::kMaxGathered + 64 * 1024);
    EXPECT_NE(out.find("event: response.failed\n"), std::string::npos);
    EXPECT_EQ(into.feed(piece), "");  // nothing after the failure
    EXPECT_EQ(into.finish(), "");
}

}  // namespace
}  // namespace tovarlen::translate
