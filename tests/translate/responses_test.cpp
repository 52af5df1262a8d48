// Responses to chat completions and back: the request as Codex sends it, custom and namespace
// tools named there and back, answers whole and streamed, the stream split at every byte.

#include "translate/responses.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "translate/chat_stream_text.hpp"

namespace tovarlen::translate {
namespace {

namespace json = boost::json;

const std::string kCodexRequest = R"({
  "model":"gpt-5-codex","stream":true,"store":false,"parallel_tool_calls":true,"tool_choice":"auto",
  "reasoning":{"effort":"high","summary":"auto"},"include":["reasoning.encrypted_content"],"prompt_cache_key":"k",
  "input":[
    {"type":"message","role":"developer","content":[{"type":"input_text","text":"You are Codex."}]},
    {"type":"message","role":"developer","content":[{"type":"input_text","text":"sandbox: read-only"}]},
    {"type":"message","role":"user","content":[{"type":"input_text","text":"fix it"},
                                               {"type":"input_image","image_url":"data:image/png;base64,AA"}]},
    {"type":"reasoning","id":"rs_1","summary":[],"encrypted_content":"xx"},
    {"type":"message","role":"assistant","content":[{"type":"output_text","text":"Looking."}]},
    {"type":"function_call","call_id":"call_1","name":"exec_command","arguments":"{\"cmd\":\"ls\"}"},
    {"type":"function_call","call_id":"call_2","namespace":"mcp.files","name":"read.file","arguments":"{}"},
    {"type":"function_call_output","call_id":"call_1","output":"a.c"},
    {"type":"function_call_output","call_id":"call_2","output":[{"type":"input_text","text":"int main;"}]},
    {"type":"custom_tool_call","call_id":"call_3","name":"apply_patch","input":"*** Begin Patch\n\"q\" é\n"},
    {"type":"custom_tool_call_output","call_id":"call_3","output":"ok"}],
  "tools":[
    {"type":"function","name":"exec_command","description":"Runs","parameters":{"type":"object"},"strict":false},
    {"type":"namespace","name":"mcp.files","tools":[{"type":"function","name":"read.file","parameters":{"type":"object"}}]},
    {"type":"custom","name":"apply_patch","description":"Patches","format":{"type":"grammar","syntax":"lark","definition":"start: x"}},
    {"type":"web_search"}],
  "text":{"format":{"type":"json_schema","name":"out","schema":{"type":"object"},"strict":true}}
})";

TEST(ResponsesToChat, ARequestAsCodexSendsIt) {
    auto chat = responses_to_chat(kCodexRequest, "qwen-coder");
    ASSERT_TRUE(chat.has_value()) << chat.error();
    EXPECT_EQ(json::parse(chat->body), json::parse(R"({
      "model":"qwen-coder",
      "messages":[
        {"role":"system","content":"You are Codex."},
        {"role":"system","content":"sandbox: read-only"},
        {"role":"user","content":[{"type":"text","text":"fix it"},
                                  {"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}]},
        {"role":"assistant","content":"Looking.","tool_calls":[
            {"id":"call_1","type":"function","function":{"name":"exec_command","arguments":"{\"cmd\":\"ls\"}"}},
            {"id":"call_2","type":"function","function":{"name":"mcp_files__read_file","arguments":"{}"}}]},
        {"role":"tool","tool_call_id":"call_1","content":"a.c"},
        {"role":"tool","tool_call_id":"call_2","content":"int main;"},
        {"role":"assistant","content":null,"tool_calls":[
            {"id":"call_3","type":"function","function":{"name":"apply_patch",
             "arguments":"{\"input\":\"*** Begin Patch\\n\\\"q\\\" é\\n\"}"}}]},
        {"role":"tool","tool_call_id":"call_3","content":"ok"}],
      "tools":[
        {"type":"function","function":{"name":"exec_command","description":"Runs","parameters":{"type":"object"},"strict":false}},
        {"type":"function","function":{"name":"mcp_files__read_file","parameters":{"type":"object"}}},
        {"type":"function","function":{"name":"apply_patch","description":"Patches\n\nThe input follows this lark grammar:\nstart: x",
          "parameters":{"type":"object","properties":{"input":{"type":"string","description":"The tool's input, as free text"}},
                        "required":["input"],"additionalProperties":false}}}],
      "tool_choice":"auto","parallel_tool_calls":true,"reasoning_effort":"high",
      "response_format":{"type":"json_schema","json_schema":{"name":"out","schema":{"type":"object"},"strict":true}},
      "stream":true,"stream_options":{"include_usage":true}})"));
    EXPECT_EQ(chat->hosted, std::vector<std::string>{"web_search"});
    EXPECT_EQ(chat->dropped, (std::vector<std::string>{"include", "prompt_cache_key"}));
    ASSERT_NE(chat->tool_names, nullptr);
    const ToolNames::Tool* read = chat->tool_names->find("mcp_files__read_file");
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->name, "read.file");
    EXPECT_EQ(read->space, "mcp.files");
    EXPECT_TRUE(chat->reasoning_effort);
    // For a model that refused the field before, the rest goes as it did.
    auto without = responses_to_chat(kCodexRequest, "qwen-coder", ReasoningEffort::LeftOut);
    json::value expected = json::parse(chat->body);
    expected.as_object().erase("reasoning_effort");
    EXPECT_EQ(json::parse(without->body), expected);
    EXPECT_FALSE(without->reasoning_effort);
}

TEST(ResponsesToChat, OnlyStatelessRequests) {
    for (const char* body : {R"({"store":true,"input":"hi"})", R"({"previous_response_id":"resp_1","input":"hi"})"}) {
        const auto refused = responses_to_chat(body, "m");
        ASSERT_FALSE(refused.has_value()) << body;
        EXPECT_NE(refused.error().find("Only stateless requests can be translated"), std::string::npos);
    }
    const auto plain = responses_to_chat(R"({"input":"hi","instructions":"be kind","max_output_tokens":50})", "m");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(json::parse(plain->body), json::parse(R"({"model":"m","messages":[{"role":"system","content":"be kind"},
        {"role":"user","content":"hi"}],"max_tokens":50})"));
}

TEST(ToolNames, ChatNamesAreValidUniqueAndNamedBack) {
    ToolNames names;
    EXPECT_EQ(names.add(std::nullopt, "exec_command", false), "exec_command");
    EXPECT_EQ(names.add("a.b", "c d", false), "a_b__c_d");
    EXPECT_EQ(names.add(std::nullopt, "a_b__c_d", false), "a_b__c_d_2");
    const std::string long_name = names.add(std::nullopt, std::string(80, 'x'), true);
    EXPECT_EQ(long_name, std::string(64, 'x'));
    EXPECT_EQ(names.add(std::nullopt, std::string(70, 'x'), false), std::string(62, 'x') + "_2");
    EXPECT_TRUE(names.find(long_name)->custom);
    for (const std::string& name : {std::string("exec_command"), std::string("a_b__c_d"), std::string(64, 'x')}) {
        EXPECT_TRUE(is_chat_tool_name(name)) << name;
    }
    EXPECT_FALSE(is_chat_tool_name("a.b"));
    EXPECT_FALSE(is_chat_tool_name(std::string(65, 'x')));
}

std::shared_ptr<const ToolNames> codex_tools() {
    return responses_to_chat(kCodexRequest, "m")->tool_names;
}

TEST(ChatToResponse, AWholeAnswerNamesItsCallsBack) {
    const std::string answer = *chat_to_response(
        R"({"id":"c1","model":"qwen","choices":[{"message":{"reasoning_content":"hm","content":"Patching.","tool_calls":[)"
        R"({"id":"call_9","type":"function","function":{"name":"apply_patch","arguments":"{\"input\":\"*** Begin Patch\\n\\\"q\\\" \u00e9\\n\"}"}},)"
        R"({"id":"call_8","type":"function","function":{"name":"mcp_files__read_file","arguments":"{\"p\":1}"}}]},)"
        R"("finish_reason":"length"}],"usage":{"prompt_tokens":12,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":4}}})",
        "asked", *codex_tools());
    json::value parsed = json::parse(answer);
    parsed.as_object().erase("created_at");
    EXPECT_EQ(parsed, json::parse(R"({"id":"resp_c1","object":"response","status":"incomplete","model":"qwen",
        "output":[{"type":"reasoning","id":"rs_c1","summary":[{"type":"summary_text","text":"hm"}]},
                  {"type":"message","id":"msg_c1","status":"completed","role":"assistant",
                   "content":[{"type":"output_text","text":"Patching.","annotations":[]}]},
                  {"type":"custom_tool_call","id":"ctc_c1_0","status":"completed","call_id":"call_9","name":"apply_patch",
                   "input":"*** Begin Patch\n\"q\" é\n"},
                  {"type":"function_call","id":"fc_c1_1","status":"completed","call_id":"call_8","name":"read.file",
                   "arguments":"{\"p\":1}","namespace":"mcp.files"}],
        "usage":{"input_tokens":12,"input_tokens_details":{"cached_tokens":4},"output_tokens":3,
                 "output_tokens_details":{"reasoning_tokens":0},"total_tokens":15},
        "incomplete_details":{"reason":"max_output_tokens"}})"));
}

const std::string kCodexStream = chat_stream_of({
    R"({"id":"c7","model":"qwen","choices":[{"delta":{"role":"assistant","reasoning_content":"plan"}}]})",
    R"({"id":"c7","choices":[{"delta":{"content":"Fix"}}]})",
    R"({"id":"c7","choices":[{"delta":{"content":"ing."}}]})",
    R"({"id":"c7","choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_p","type":"function","function":{"name":"apply_patch","arguments":"{\"inp"}}]}}]})",
    R"({"id":"c7","choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"ut\":\"line1\\n\\\"q\\\" \\u00e"}}]}}]})",
    R"({"id":"c7","choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"9\"}"}}]}}]})",
    R"({"id":"c7","choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_r","type":"function","function":{"name":"mcp_files__read_file","arguments":"{\"p\":"}}]}}]})",
    R"({"id":"c7","choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"2}"}}]}}]})",
    R"({"id":"c7","choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
    R"({"id":"c7","choices":[],"usage":{"prompt_tokens":20,"completion_tokens":6}})",
    "[DONE]"});

std::string responses_split_at(const std::string& stream, std::size_t at) {
    ResponsesStream translated("asked", codex_tools());
    std::string out = translated.feed(std::string_view(stream).substr(0, at));
    out += translated.feed(std::string_view(stream).substr(at));
    out += translated.finish();
    return out + translated.fail("a break after the end");  // adds nothing
}

// The events of a stream, their types in order and their data.
std::vector<std::pair<std::string, json::object>> events_of(const std::string& stream) {
    std::vector<std::pair<std::string, json::object>> events;
    for (std::size_t at = 0; (at = stream.find("event: ", at)) != std::string::npos;) {
        const std::size_t data = stream.find("\ndata: ", at);
        const std::size_t end = stream.find("\n\n", data);
        json::object object = json::parse(stream.substr(data + 7, end - data - 7)).as_object();
        object.erase("created_at");
        if (json::value* response = object.if_contains("response")) {
            response->as_object().erase("created_at");
        }
        events.emplace_back(stream.substr(at + 7, data - at - 7), std::move(object));
        at = end;
    }
    return events;
}

TEST(ChatToResponsesStream, TheEventsAgentsReadInOrder) {
    const std::string whole = responses_split_at(kCodexStream, kCodexStream.size());
    const auto events = events_of(whole);
    std::vector<std::string> types;
    for (std::size_t i = 0; i < events.size(); ++i) {
        types.push_back(events[i].first);
        EXPECT_EQ(events[i].second.at("sequence_number").as_int64(), static_cast<std::int64_t>(i));
        EXPECT_EQ(events[i].second.at("type").as_string(), events[i].first);
    }
    EXPECT_EQ(types, (std::vector<std::string>{
                         "response.created", "response.in_progress",
                         "response.output_item.added", "response.reasoning_summary_part.added",
                         "response.reasoning_summary_text.delta", "response.reasoning_summary_text.done",
                         "response.reasoning_summary_part.done", "response.output_item.done",
                         "response.output_item.added", "response.content_part.added", "response.output_text.delta",
                         "response.output_text.delta", "response.output_text.done", "response.content_part.done",
                         "response.output_item.done",
                         "response.output_item.added", "response.custom_tool_call_input.delta",
                         "response.custom_tool_call_input.delta", "response.custom_tool_call_input.done",
                         "response.output_item.done",
                         "response.output_item.added", "response.function_call_arguments.delta",
                         "response.function_call_arguments.delta", "response.function_call_arguments.done",
                         "response.output_item.done", "response.completed"}));
    // The custom tool's text exactly as the model wrote it, in pieces as it came.
    EXPECT_EQ(events[16].second.at("delta"), json::value("line1\n\"q\" "));
    EXPECT_EQ(events[17].second.at("delta"), json::value("\u00e9"));
    EXPECT_EQ(events[18].second.at("input"), json::value("line1\n\"q\" \u00e9"));
    EXPECT_EQ(events[19].second.at("item"), json::parse(R"({"type":"custom_tool_call","id":"ctc_c7_2","status":"completed",
        "call_id":"call_p","name":"apply_patch","input":"line1\n\"q\" é"})"));
    EXPECT_EQ(events[24].second.at("item"), json::parse(R"({"type":"function_call","id":"fc_c7_3","status":"completed",
        "call_id":"call_r","name":"read.file","arguments":"{\"p\":2}","namespace":"mcp.files"})"));
    const json::object& completed = events.back().second.at("response").as_object();
    EXPECT_EQ(completed.at("status"), json::value("completed"));
    EXPECT_EQ(completed.at("model"), json::value("qwen"));
    EXPECT_EQ(completed.at("output").as_array().size(), 4u);
    EXPECT_EQ(completed.at("usage"), json::parse(R"({"input_tokens":20,"input_tokens_details":{"cached_tokens":0},
        "output_tokens":6,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":26})"));

    const std::string with_more = kCodexStream + kAfterTheEnd;
    for (std::size_t at = 0; at <= with_more.size(); ++at) {
        const auto split = events_of(responses_split_at(with_more, at));
        ASSERT_EQ(split.size(), events.size()) << "split at " << at;
        for (std::size_t i = 0; i < split.size(); ++i) {
            ASSERT_EQ(split[i], events[i]) << "split at " << at << ", event " << i;
        }
    }
}

TEST(ChatToResponsesStream, ABrokenStreamFails) {
    ResponsesStream translated("asked", nullptr);
    std::string out = translated.feed(chat_stream_of({R"({"choices":[{"delta":{"content":"hal"}}]})"}));
    out += translated.fail("the back end's stream broke");
    const auto events = events_of(out);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, "response.failed");
    EXPECT_EQ(events.back().second.at("response").at("error").at("message"), json::value("the back end's stream broke"));
}

}  // namespace
}  // namespace tovarlen::translate
