/*
 * Checks decode_chat_request from both sides: bodies it must reject, with the exact error, and
 * bodies it must accept, with the values that come out. Rejections run as a table through one loop
 * that compares the error kind and the whole message. Accepted bodies come in two shapes, JSON
 * objects with named keys and JSON arrays with values by position. The object form is checked
 * field by field on the decoded records, while the array form is checked by passing the result
 * through encode_chat_request, so that last test depends on the encoder as well. The tests share
 * no state.
 */
#include "types/chat_codec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovarlen {
namespace {

using Kind = ChatDecodeError::Kind;

// One row of the rejection table. Rows are filled by position, so the order of these members
// matters to every entry below.
struct Rejection {
    // Owns its bytes, since one row is built at run time from 100,000 brackets and another carries
    // the raw byte 0xFF.
    std::string body;
    // Syntax marks a body that is not well-formed JSON; Data marks well-formed JSON that doesn't
    // fit the records. A repeated key such as a second `model` counts as Data.
    Kind kind;
    // Compared in full, so wording, path and position are all part of the contract. A fault in the
    // request record itself has no path; deeper ones start with a path and a colon, as in
    // `messages[0].role: `.
    std::string message;
};

// The path ends at the value that is wrong. For a missing or repeated key it ends at the record
// that holds it, so a message without content is reported as `messages[0]`, not
// `messages[0].content`. Array forms use indexes for their slots: `messages[0][1]` is the content
// of a message written as an array.
TEST(ChatDecode, RejectsWithPathAndPosition) {
    // Columns count from 1 and mark how far the decoder had read. In `{"model":null` the null
    // fills columns 10 to 13, and 13 is reported; a missing key is reported at the closing brace,
    // and a repeated one at the closing quote of its second appearance. An object where a list
    // belongs is reported at column 24, before its brace at 25. A newline restarts the count, so
    // the 1 in `"stop":[1]` on the third line is column 9, and an empty body gives column 0.
    const Rejection cases[] = {
        {R"({"messages":[]})", Kind::Data, "missing field `model` at line 1 column 15"},
        {R"({"model":null,"messages":[]})", Kind::Data,
         "model: invalid type: null, expected a string at line 1 column 13"},
        {R"({"model":"m"})", Kind::Data, "missing field `messages` at line 1 column 13"},
        {R"({"model":"m","model":"n","messages":[]})", Kind::Data, "duplicate field `model` at line 1 column 20"},
        {R"({"model":"m","messages":{}})", Kind::Data,
         "messages: invalid type: map, expected a sequence at line 1 column 24"},
        {R"({"model":"m","messages":[{"role":"User","content":"x"}]})", Kind::Data,
         "messages[0].role: unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool`, "
         "`developer` at line 1 column 39"},
        {R"({"model":"m","messages":[{"role":"user","content":"x","role":"user"}]})", Kind::Data,
         "messages[0]: duplicate field `role` at line 1 column 60"},
        {R"({"model":"m","messages":[{"role":"user"}]})", Kind::Data,
         "messages[0]: missing field `content` at line 1 column 40"},
        // Only an assistant message may come without content, whichever key comes first.
        {R"({"model":"m","messages":[{"role":"user","content":null,"tool_calls":[]}]})", Kind::Data,
         "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column 54"},
        {R"({"model":"m","messages":[{"content":null,"role":"tool"}]})", Kind::Data,
         "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column 40"},
        {R"({"model":"m","messages":[{"role":"developer"}]})", Kind::Data,
         "messages[0]: missing field `content` at line 1 column 45"},
        {R"({"model":"m","messages":[["system",null,null,null,null]]})", Kind::Data,
         "messages[0][1]: data did not match any variant of untagged enum MessageContent at line 1 column 39"},
        {R"({"model":"m","messages":[{"role":"assistant","content":null,"refusal":1}]})", Kind::Data,
         "messages[0].refusal: invalid type: integer `1`, expected a string at line 1 column 71"},
        {R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"user","content":[{"type":"video"}]}]})",
         Kind::Data,
         "messages[1].content: data did not match any variant of untagged enum MessageContent at line 1 column 98"},
        {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text"}]}]})", Kind::Data,
         "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column 67"},
        {R"({"model":"m","messages":[{"role":"user","content":[{"text":"t"}]}]})", Kind::Data,
         "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column 64"},
        {R"({"model":"m","messages":[{"role":"user","content":{"type":"text","text":"t"}}]})", Kind::Data,
         "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column 76"},
        {R"({"model":"m","messages":[],"stop":5})", Kind::Data,
         "stop: invalid type: integer `5`, expected a string or a sequence at line 1 column 35"},
        {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","strict":"yes"}}]})",
         Kind::Data, "tools[0].function.strict: invalid type: string \"yes\", expected a boolean at line 1 column 92"},
        {R"({"model":"m","messages":[],"seed":1,"seed":2})", Kind::Data, "duplicate field `seed` at line 1 column 42"},
        {R"({"model":"m","messages":[],"response_format":{"type":)", Kind::Syntax,
         "EOF while parsing a value at line 1 column 53"},
        {R"({"model":"m","messages":[],"stream_options":{}})", Kind::Data,
         "stream_options: missing field `include_usage` at line 1 column 46"},
        {R"({"model":"m","messages":[],"stream":"yes"})", Kind::Data,
         "stream: invalid type: string \"yes\", expected a boolean at line 1 column 41"},
        {R"({"model":"m","messages":[],"max_tokens":-1})", Kind::Data,
         "max_tokens: invalid value: integer `-1`, expected u32 at line 1 column 42"},
        {R"({"model":"m","messages":[],"max_tokens":4294967296})", Kind::Data,
         "max_tokens: invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
        {R"({"model":"m","messages":[],"max_tokens":1.5})", Kind::Data,
         "max_tokens: invalid type: floating point `1.5`, expected u32 at line 1 column 43"},
        {R"({"model":"m","messages":[],"temperature":"hot"})", Kind::Data,
         "temperature: invalid type: string \"hot\", expected f32 at line 1 column 46"},
        {R"({"model":"m","messages":[],"temperature":1e300})", Kind::Data,
         "temperature: invalid value: floating point `1" + std::string(300, '0') +
             ".0`, expected f32 at line 1 column 46"},
        {R"({"model":"m","messages":[],"tool_choice":5})", Kind::Data,
         "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column 42"},
        {R"({"model":"m","messages":[],"tool_choice":{"type":"function"}})", Kind::Data,
         "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column 60"},
        {R"({"model":"m","messages":[],"tools":[{"type":"function","function":null}]})", Kind::Data,
         "tools[0].function: invalid type: null, expected struct ToolFunction at line 1 column 70"},
        {R"(["m"])", Kind::Data, "invalid length 1, expected struct ChatCompletionRequest with 10 elements at line 1 column 5"},
        {R"({"model":"m","messages":[["user"]]})", Kind::Data,
         "messages[0]: invalid length 1, expected struct ChatMessage with 5 elements at line 1 column 33"},
        {R"({"model":"m","messages":[],"stream_options":[]})", Kind::Data,
         "stream_options: invalid length 0, expected struct StreamOptions with 1 element at line 1 column 46"},
        {R"({"model":"m","messages":[],"stream_options":[true,false]})", Kind::Data,
         "stream_options: invalid length 2, expected struct StreamOptions with 1 element at line 1 column 56"},
        {R"({"model":"m","messages":[["user",5,null,null,null]]})", Kind::Data,
         "messages[0][1]: data did not match any variant of untagged enum MessageContent at line 1 column 34"},
        {"5", Kind::Data, "invalid type: integer `5`, expected struct ChatCompletionRequest at line 1 column 1"},
        {"\"x\"", Kind::Data,
         "invalid type: string \"x\", expected struct ChatCompletionRequest at line 1 column 3"},
        // Syntax faults win over data faults found earlier in the same body.
        {R"({"model":5,)", Kind::Syntax, "EOF while parsing a value at line 1 column 11"},
        {R"({"model":"m","messages":[{"role":"user","content":[{"type":"video"}, }]}]})", Kind::Syntax,
         "expected value at line 1 column 70"},
        {R"({"model":"m","messages":[]} x)", Kind::Syntax, "trailing characters at line 1 column 29"},
        {"", Kind::Syntax, "EOF while parsing a value at line 1 column 0"},
        {"{\"model\":\"\xff\",\"messages\":[]}", Kind::Syntax, "invalid unicode code point at line 1 column 11"},
        {R"({"model":"\udc00","messages":[]})", Kind::Syntax,
         "lone leading surrogate in hex escape at line 1 column 16"},
        {"{\"model\":\"m\",\n\"messages\":[],\n\"stop\":[1]}", Kind::Data,
         "stop[0]: invalid type: integer `1`, expected a string at line 3 column 9"},
        {std::string(100'000, '['), Kind::Syntax, "recursion limit exceeded at line 1 column 129"},
    };
    // The body is streamed into each check because the rows have no names; it is what identifies a
    // failing row.
    for (const auto& c : cases) {
        auto decoded = decode_chat_request(c.body);
        // Ends the whole test when a body is accepted, as there would be no error to read in the
        // two checks below. Later rows then don't run.
        ASSERT_FALSE(decoded.has_value()) << c.body;
        // A mismatch here doesn't stop the loop, so the message check and the remaining rows still
        // report.
        EXPECT_EQ(decoded.error().kind, c.kind) << c.body;
        EXPECT_EQ(decoded.error().message, c.message) << c.body;
    }
}

TEST(ChatDecode, ReadsEveryField) {
    // In a raw literal the backslashes reach the decoder untouched, so `\n` here is a JSON escape
    // of two characters. The line breaks between keys are plain JSON whitespace.
    auto decoded = decode_chat_request(R"({
        "model": "gpt", "temperature": 1, "top_p": 0.5, "max_tokens": 4294967295, "stream": true,
        "stream_options": {"include_usage": false}, "stop": ["\n", "END"], "tool_choice": "auto",
        "tools": [{"type": "function", "function": {"name": "ls", "description": "d", "parameters": null}}],
        "messages": [
            {"role": "system", "content": "be brief", "name": null},
            {"role": "user", "content": [{"type": "text", "text": "look"},
                                         {"image_url": {"url": "data:x", "detail": "low"}, "type": "image_url"}]},
            {"role": "assistant", "content": "", "tool_calls": [
                {"id": "c1", "type": "function", "function": {"name": "ls", "arguments": "{\"a\":1}"}}]},
            {"role": "tool", "content": "out", "tool_call_id": "c1"}
        ]})");
    // Stops before the result is dereferenced. The error text is read only when the check fails,
    // which is the only time there is one.
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    // Refers into `decoded`, which has to stay alive for the rest of the test.
    const ChatCompletionRequest& request = *decoded;
    EXPECT_EQ(request.model, "gpt");
    // The body has the integer 1, which must be accepted for a floating-point field.
    EXPECT_EQ(request.temperature, 1.0f);
    EXPECT_EQ(request.top_p, 0.5f);
    // The largest value a u32 holds; 4294967296, one more, is in the rejection table.
    EXPECT_EQ(request.max_tokens, 4294967295u);
    EXPECT_EQ(request.stream, true);
    // Presence is checked apart from the value, since include_usage is false here and must not be
    // confused with an absent object.
    ASSERT_TRUE(request.stream_options.has_value());
    EXPECT_FALSE(request.stream_options->include_usage);
    // stop may be one string or a list. std::get throws if the other alternative is held, so this
    // also checks that the list form was kept.
    EXPECT_EQ(std::get<std::vector<std::string>>(request.stop->value), (std::vector<std::string>{"\n", "END"}));
    EXPECT_EQ(std::get<std::string>(request.tool_choice->value), "auto");
    ASSERT_EQ(request.tools->size(), 1u);
    // A null schema is kept as the JSON text `null`, unlike the null name further down, which
    // counts as absent.
    EXPECT_EQ((*request.tools)[0].function.parameters.text, "null");
    ASSERT_EQ(request.messages.size(), 4u);
    // Role names are matched by case: `system` is read here, while `User` is rejected in the table
    // above.
    EXPECT_EQ(request.messages[0].role, MessageRole::System);
    EXPECT_FALSE(request.messages[0].name.has_value());
    const auto& parts = std::get<std::vector<ContentPart>>(request.messages[1].content.value);
    // Guards the indexing of both parts below.
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(std::get<TextPart>(parts[0]).text, "look");
    // This part has its image_url key ahead of its type key, so the payload must be read correctly
    // before the kind of part is known.
    EXPECT_EQ(std::get<ImageUrlPart>(parts[1]).image_url.url, "data:x");
    EXPECT_EQ(std::get<ImageUrlPart>(parts[1]).image_url.detail, "low");
    // Only the string's own escapes are undone, turning `{\"a\":1}` into `{"a":1}`. The arguments
    // stay text and are not parsed as JSON.
    EXPECT_EQ((*request.messages[2].tool_calls)[0].function.arguments, R"({"a":1})");
    EXPECT_EQ(request.messages[3].role, MessageRole::Tool);
    EXPECT_EQ(request.messages[3].tool_call_id, "c1");
}

// By position the request takes ten slots: model, messages, temperature, top_p, max_tokens,
// stream, stream_options, tools, tool_choice and stop. Null fills a slot that has no value,
// because a shorter array is rejected for its length.
TEST(ChatDecode, ReadsTheArrayFormOfEveryRecord) {
    // The content part stays an object with a type key, though the image_url inside it is an
    // array. Both forms can thus be mixed within one body.
    auto decoded = decode_chat_request(
        R"(["m", [["user", [{"type":"image_url","image_url":["u", null]}], "n", null, [["i","function",["f","{}"]]]]],
            null, 0.5, 7, null, [true], [["function", ["f", "d", {}]]], ["function", ["f"]], null])");
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    // One comparison covers all the slots: a value read into the wrong one would come out under
    // another key. Null slots leave no key, so temperature, stream, stop and the image detail are
    // missing from the expected text.
    EXPECT_EQ(encode_chat_request(*decoded),
              R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"u"}}],)"
              R"("name":"n","tool_calls":[{"id":"i","type":"function","function":{"name":"f","arguments":"{}"}}]}],)"
              R"("top_p":0.5,"max_tokens":7,"stream_options":{"include_usage":true},)"
              R"("tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{}}}],)"
              R"("tool_choice":{"type":"function","function":{"name":"f"}}})");
}

}  // namespace
}  // namespace tovarlen
