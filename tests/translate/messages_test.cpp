// Messages to chat completions and back: the request as Claude Code sends it, answers whole and
// streamed, the stream split at every byte.

#include "translate/messages.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "translate/chat_stream_text.hpp"

namespace tovarlen::translate {
namespace {

namespace json = boost::json;

TEST(MessagesToChat, ARequestAsClaudeCodeSendsIt) {
    const std::string request = R"({
      "model":"claude-sonnet-4-5","max_tokens":128000,"stream":true,"temperature":0.5,"top_p":0.9,"top_k":5,
      "system":[{"type":"text","text":"x-anthropic-billing-header: cc_version=2.1"},
                {"type":"text","text":"You are Claude Code.","cache_control":{"type":"ephemeral"}}],
      "messages":[
        {"role":"user","content":[{"type":"text","text":"list the files"},
                                  {"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO"}}]},
        {"role":"assistant","content":[{"type":"thinking","thinking":"hmm","signature":"EqQB"},
                                       {"type":"text","text":"Listing."},
                                       {"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"ls"}},
                                       {"type":"tool_use","id":"toolu_2","name":"Read","input":{"path":"a \"b\""}}]},
        {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"a.txt\nb.txt"},
                                  {"type":"tool_result","tool_use_id":"toolu_2","is_error":true,
                                   "content":[{"type":"text","text":"no such file"},
                                              {"type":"image","source":{"type":"url","url":"https://i/x.png"}}]},
                                  {"type":"text","text":"go on"}]},
        {"role":"system","content":"Be brief."}],
      "tools":[{"name":"Bash","description":"Runs a command","input_schema":{"type":"object","properties":{"command":{"type":"string"}}}},
               {"name":"Read","input_schema":{"type":"object"}},
               {"name":"ToolSearch","defer_loading":true,"input_schema":{}},
               {"type":"web_search_20250305","name":"web_search"}],
      "tool_choice":{"type":"any","disable_parallel_tool_use":true},
      "metadata":{"user_id":"user_42"},
      "thinking":{"type":"enabled","budget_tokens":10000},
      "context_management":{"edits":[]},"output_config":{}
    })";
    auto chat = messages_to_chat(request, "qwen-coder");
    ASSERT_TRUE(chat.has_value()) << chat.error();
    EXPECT_EQ(json::parse(chat->body), json::parse(R"({
      "model":"qwen-coder",
      "messages":[
        {"role":"system","content":"x-anthropic-billing-header: cc_version=2.1\n\nYou are Claude Code."},
        {"role":"user","content":[{"type":"text","text":"list the files"},
                                  {"type":"image_url","image_url":{"url":"data:image/png;base64,iVBO"}}]},
        {"role":"assistant","content":"Listing.","tool_calls":[
            {"id":"toolu_1","type":"function","function":{"name":"Bash","arguments":"{\"command\":\"ls\"}"}},
            {"id":"toolu_2","type":"function","function":{"name":"Read","arguments":"{\"path\":\"a \\\"b\\\"\"}"}}]},
        {"role":"tool","tool_call_id":"toolu_1","content":"a.txt\nb.txt"},
        {"role":"tool","tool_call_id":"toolu_2","content":"[error] no such file"},
        {"role":"user","content":"go on"},
        {"role":"user","content":[{"type":"text","text":"The images the tool results above hold:"},
                                  {"type":"image_url","image_url":{"url":"https://i/x.png"}}]},
        {"role":"system","content":"Be brief."}],
      "tools":[{"type":"function","function":{"name":"Bash","description":"Runs a command",
                "parameters":{"type":"object","properties":{"command":{"type":"string"}}}}},
               {"type":"function","function":{"name":"Read","parameters":{"type":"object"}}}],
      "parallel_tool_calls":false,"tool_choice":"required",
      "max_tokens":128000,"temperature":0.5,"top_p":0.9,"user":"user_42","reasoning_effort":"medium",
      "stream":true,"stream_options":{"include_usage":true}})"));
    EXPECT_EQ(chat->dropped, (std::vector<std::string>{"tool ToolSearch (defer_loading)", "top_k",
                                                       "context_management"}));
    EXPECT_EQ(chat->hosted, std::vector<std::string>{"web_search"});
}

// The effort a request's thinking asks for, unless its model refused the field before.
TEST(MessagesToChat, ReasoningEffortFromThinking) {
    struct Case {
        std::string fields;
        std::optional<std::string> effort;
    };
    const Case cases[] = {
        {R"("thinking":{"type":"enabled","budget_tokens":1024})", "low"},
        {R"("thinking":{"type":"enabled","budget_tokens":4096})", "medium"},
        {R"("thinking":{"type":"enabled","budget_tokens":31999,"display":"omitted"})", "high"},
        {R"("thinking":{"type":"adaptive"},"output_config":{"effort":"medium"})", "medium"},
        {R"("thinking":{"type":"adaptive"},"output_config":{"effort":"max"})", "high"},
        {R"("thinking":{"type":"adaptive"},"output_config":{"effort":"extreme"})", std::nullopt},
        {R"("thinking":{"type":"adaptive"})", std::nullopt},
        {R"("thinking":{"type":"disabled"},"output_config":{"effort":"high"})", std::nullopt},
        {R"("output_config":{"effort":"high"})", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::string body = R"({"messages":[],)" + c.fields + "}";
        const auto chat = messages_to_chat(body, "m");
        ASSERT_TRUE(chat.has_value()) << c.fields;
        const json::value parsed = json::parse(chat->body);
        const json::value* effort = parsed.as_object().if_contains("reasoning_effort");
        EXPECT_EQ(effort != nullptr ? std::optional<std::string>(effort->as_string().c_str()) : std::nullopt, c.effort)
            << c.fields;
        EXPECT_EQ(chat->reasoning_effort, c.effort.has_value()) << c.fields;
        const auto without = messages_to_chat(body, "m", ReasoningEffort::LeftOut);
        EXPECT_FALSE(json::parse(without->body).as_object().contains("reasoning_effort")) << c.fields;
        EXPECT_FALSE(without->reasoning_effort);
    }
}

TEST(MessagesToChat, ToolChoicesAndRefusals) {
    const auto choice = [](const std::string& tool_choice) {
        auto chat = messages_to_chat(R"({"messages":[],"tools":[{"name":"t","input_schema":{}}],"tool_choice":)" +
                                         tool_choice + "}",
                                     "m");
        return chat ? json::parse(chat->body).as_object().at("tool_choice") : json::value("refused");
    };
    EXPECT_EQ(choice(R"({"type":"auto"})"), json::value("auto"));
    EXPECT_EQ(choice(R"({"type":"none"})"), json::value("none"));
    EXPECT_EQ(choice(R"({"type":"tool","name":"t"})"), json::parse(R"({"type":"function","function":{"name":"t"}})"));
    EXPECT_FALSE(messages_to_chat("[1]", "m").has_value());
    EXPECT_FALSE(messages_to_chat("{", "m").has_value());
}

TEST(ChatToMessages, AWholeAnswer) {
    struct Case {
        std::string finish;
        std::string stop;
    };
    for (const Case& c : {Case{"stop", "end_turn"}, Case{"length", "max_tokens"}, Case{"tool_calls", "tool_use"},
                          Case{"content_filter", "refusal"}, Case{"", "end_turn"}}) {
        const std::string answer = *chat_to_messages(
            R"({"id":"c1","model":"qwen","choices":[{"message":{"role":"assistant","reasoning_content":"think",)"
            R"("content":"done","tool_calls":[{"id":"call_1","type":"function","function":{"name":"Bash","arguments":"{\"command\":\"ls\"}"}},)"
            R"({"id":"call_2","type":"function","function":{"name":"Read","arguments":"not json"}},)"
            R"({"id":"call_3","type":"function","function":{"name":"Noop","arguments":""}}]},"finish_reason":")" +
                c.finish + R"("}],"usage":{"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":30}}})",
            "asked");
        EXPECT_EQ(json::parse(answer), json::parse(R"({"id":"msg_c1","type":"message","role":"assistant","model":"qwen",
            "content":[{"type":"thinking","thinking":"think","signature":""},{"type":"text","text":"done"},
                       {"type":"tool_use","id":"call_1","name":"Bash","input":{"command":"ls"}},
                       {"type":"tool_use","id":"call_2","name":"Read","input":{"_tovarlen_raw_arguments":"not json"}},
                       {"type":"tool_use","id":"call_3","name":"Noop","input":{}}],
            "stop_reason":")" + c.stop + R"(","stop_sequence":null,
            "usage":{"input_tokens":70,"cache_creation_input_tokens":0,"cache_read_input_tokens":30,"output_tokens":20}})"))
            << c.finish;
    }
}

const std::string kToolStream = chat_stream_of({
    R"({"id":"c9","model":"qwen","choices":[{"index":0,"delta":{"role":"assistant","reasoning_content":"let me"}}]})",
    R"({"id":"c9","choices":[{"index":0,"delta":{"reasoning_content":" see"}}]})",
    R"({"id":"c9","choices":[{"index":0,"delta":{"content":"Two calls."}}]})",
    R"({"id":"c9","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"Bash","arguments":""}}]}}]})",
    R"({"id":"c9","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"comm"}}]}}]})",
    R"({"id":"c9","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"and\":\"ls\"}"}}]}}]})",
    R"({"id":"c9","choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"Read","arguments":"oops"}}]}}]})",
    R"({"id":"c9","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
    R"({"id":"c9","choices":[],"usage":{"prompt_tokens":50,"completion_tokens":9,"prompt_tokens_details":{"cached_tokens":40}}})",
    "[DONE]"});

std::string messages_split_at(const std::string& stream, std::size_t at) {
    MessagesStream translated("asked");
    std::string out = translated.feed(std::string_view(stream).substr(0, at));
    out += translated.feed(std::string_view(stream).substr(at));
    out += translated.finish();
    return out + translated.fail("a break after the end");  // adds nothing
}

TEST(ChatToMessagesStream, BlocksInOrderArgumentsAsTheyComeUsageAtTheEnd) {
    const std::string whole = messages_split_at(kToolStream, kToolStream.size());
    const std::string e = "\n\n";
    EXPECT_EQ(whole,
              "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_c9\",\"type\":\"message\","
              "\"role\":\"assistant\",\"model\":\"qwen\",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,"
              "\"usage\":{\"input_tokens\":0,\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":0,\"output_tokens\":0}}}" + e +
              "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"thinking\",\"thinking\":\"\",\"signature\":\"\"}}" + e +
              "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"let me\"}}" + e +
              "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\" see\"}}" + e +
              "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}" + e +
              "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}" + e +
              "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":\"Two calls.\"}}" + e +
              "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":1}" + e +
              "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":2,\"content_block\":{\"type\":\"tool_use\",\"id\":\"call_a\",\"name\":\"Bash\",\"input\":{}}}" + e +
              "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"comm\"}}" + e +
              "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"and\\\":\\\"ls\\\"}\"}}" + e +
              "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":2}" + e +
              "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":3,\"content_block\":{\"type\":\"tool_use\",\"id\":\"call_b\",\"name\":\"Read\",\"input\":{}}}" + e +
              "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":3,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"_tovarlen_raw_arguments\\\":\\\"oops\\\"}\"}}" + e +
              "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":3}" + e +
              "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\",\"stop_sequence\":null},"
              "\"usage\":{\"input_tokens\":10,\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":40,\"output_tokens\":9}}" + e +
              "event: message_stop\ndata: {\"type\":\"message_stop\"}" + e);
    const std::string with_more = kToolStream + kAfterTheEnd;
    for (std::size_t at = 0; at <= with_more.size(); ++at) {
        ASSERT_EQ(messages_split_at(with_more, at), whole) << "split at " << at;
    }
}

TEST(ChatToMessagesStream, WithoutUsageWithoutDoneAndBroken) {
    MessagesStream quiet("asked");
    std::string out = quiet.feed(chat_stream_of({R"({"choices":[{"delta":{"content":"hi"},"finish_reason":"length"}]})"}));
    out += quiet.finish();
    EXPECT_NE(out.find(R"("delta":{"stop_reason":"max_tokens","stop_sequence":null},"usage":{"input_tokens":0,)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(R"("model":"asked")"), std::string::npos);
    EXPECT_TRUE(out.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"));
    EXPECT_EQ(quiet.finish(), "");  // once

    MessagesStream broken("asked");
    std::string cut = broken.feed(chat_stream_of({R"({"choices":[{"delta":{"content":"hal"}}]})"}));
    cut += broken.fail("the back end's stream broke");
    EXPECT_TRUE(cut.ends_with("event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"api_error\","
                              "\"message\":\"the back end's stream broke\"}}\n\n"))
        << cut;
    EXPECT_EQ(cut.find("message_stop"), std::string::npos);
}

}  // namespace
}  // namespace tovarlen::translate
