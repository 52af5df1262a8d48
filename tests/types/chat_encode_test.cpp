#include "types/chat_codec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovarlen {
namespace {

std::string reencode(std::string_view body) {
    auto decoded = decode_chat_request(body);
    if (!decoded) {
        return "error: " + decoded.error().message;
    }
    return encode_chat_request(*decoded);
}

TEST(ChatEncode, CompactDeclarationOrderRoundTripsByteForByte) {
    const std::string bodies[] = {
        R"({"model":"m","messages":[]})",
        R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"cafÃ©? \"q\" \\ \n"}]})",
        R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA","detail":"high"}}]}]})",
        R"({"model":"m","messages":[{"role":"assistant","content":"","name":"bot","tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":"{\"x\": [1, 2]}"}}]},{"role":"tool","content":"r","tool_call_id":"1"}]})",
        R"({"model":"m","messages":[],"temperature":0.7,"top_p":1.0,"max_tokens":0,"stream":false,"stream_options":{"include_usage":true},"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object","properties":{"z":{"type":"string"},"a":{"enum":[1,2.5,-3e-7,null,true]}}}}}],"tool_choice":{"type":"function","function":{"name":"f"}},"stop":["\n","###"]})",
        R"({"model":"m","messages":[],"tool_choice":"none","stop":[]})",
    };
    for (const auto& body : bodies) {
        EXPECT_EQ(reencode(body), body);
    }
}

TEST(ChatEncode, NormalisesWhatTheRecordsDoNotHold) {
    struct Case {
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        // Null optionals are absent; absent ones are never written as null.
        {R"({"model":"m","messages":[{"role":"user","content":"x","name":null,"tool_calls":null}],"temperature":null,"stream":null,"stop":null})",
         R"({"model":"m","messages":[{"role":"user","content":"x"}]})"},
        // Undeclared keys at every level are dropped.
        {R"({"usr":"u","model":"m","sed":1,"messages":[{"role":"user","extra":{},"content":[{"type":"text","text":"t","cache":1}]}]})",
         R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"t"}]}]})"},
        // Whitespace goes; key order follows the records.
        {"{ \"messages\" : [ ] ,\n \"model\" : \"m\" , \"stream\" : true }", R"({"model":"m","messages":[],"stream":true})"},
        // Integers for the 32-bit floats; more digits than a float holds are rounded.
        {R"({"model":"m","messages":[],"temperature":1,"top_p":0.123456789123})",
         R"({"model":"m","messages":[],"temperature":1.0,"top_p":0.12345679})"},
        {R"({"model":"m","messages":[],"temperature":2e-10})", R"({"model":"m","messages":[],"temperature":2e-10})"},
        // Escapes are decoded and re-escaped in the standard form.
        {R"({"model":"\u006d\/","messages":[]})", R"({"model":"m/","messages":[]})"},
        {R"({"model":"\ud83d\ude00\u001F","messages":[]})", "{\"model\":\"\xf0\x9f\x98\x80\\u001f\",\"messages\":[]}"},
        // The type key may follow the payload of a part; detail is written only when given.
        {R"({"model":"m","messages":[{"role":"user","content":[{"image_url":{"url":"u"},"type":"image_url"},{"text":"t","image_url":5,"type":"text"}]}]})",
         R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"u"}},{"type":"text","text":"t"}]}]})"},
        // Tool parameters are any JSON, kept verbatim but compact.
        {R"({"model":"m","messages":[],"tools":[{"type":"x","function":{"name":"f","description":"","parameters": [ 1.50 , {"b" : 1, "b": 2} ] }}]})",
         R"({"model":"m","messages":[],"tools":[{"type":"x","function":{"name":"f","description":"","parameters":[1.50,{"b":1,"b":2}]}}]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reencode(c.body), c.expected) << c.body;
    }
}

TEST(ChatEncode, AgentsFieldsGoOutAsTheyCame) {
    struct Case {
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        // A tool loop's assistant turn: content null stays null, no content stays absent.
        {R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[]},{"tool_calls":[],"role":"assistant","refusal":"no"}]})",
         R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[]},{"role":"assistant","tool_calls":[],"refusal":"no"}]})"},
        {R"({"model":"m","messages":[{"role":"developer","content":"d"}]})",
         R"({"model":"m","messages":[{"role":"developer","content":"d"}]})"},
        // One stop sequence as a string stays a string.
        {R"({"model":"m","messages":[],"stop":"\n"})", R"({"model":"m","messages":[],"stop":"\n"})"},
        // Tools as newer SDKs declare them; a null schema is kept as null, strict follows it.
        {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"strict":false,"name":"f"}},{"type":"function","function":{"name":"g","parameters":null}}]})",
         R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","strict":false}},{"type":"function","function":{"name":"g","parameters":null}}]})"},
        // The protocol's fields follow the ten known ones in a fixed order, verbatim; null ones go.
        {R"({"web_search_options":{},"user":"u","seed":7,"model":"m","messages":[],"stop":["x"],"n":null,)"
         R"("response_format":{"type":"json_schema","json_schema":{"name":"s","schema":{"type":"object"}}},)"
         R"("max_completion_tokens":1e3,"reasoning_effort":"low","metadata":{"a":"b"},"logit_bias":{"50256":-100}})",
         R"({"model":"m","messages":[],"stop":["x"],"response_format":{"type":"json_schema","json_schema":{"name":"s","schema":{"type":"object"}}},)"
         R"("seed":7,"logit_bias":{"50256":-100},"max_completion_tokens":1e3,"reasoning_effort":"low","user":"u","metadata":{"a":"b"},"web_search_options":{}})"},
        // The positional form still lists exactly the ten known fields.
        {R"(["m",[],null,null,null,true,null,null,null,"END"])", R"({"model":"m","messages":[],"stream":true,"stop":"END"})"},
        {R"(["m",[],null,null,null,true,null,null,null,null,7])",
         "error: invalid length 11, expected struct ChatCompletionRequest with 10 elements at line 1 column 50"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reencode(c.body), c.expected) << c.body;
    }
}

// Each field the protocol defines beyond the ten known ones reaches the back end on its own, so
// that losing any one of them from the records fails here.
TEST(ChatEncode, EveryPassedOnFieldGoesOutAlone) {
    const std::pair<const char*, const char*> fields[] = {
        {"response_format", R"({"type":"json_object"})"},
        {"seed", "42"},
        {"n", "2"},
        {"presence_penalty", "0.5"},
        {"frequency_penalty", "-0.25"},
        {"logit_bias", R"({"50256":-100})"},
        {"logprobs", "true"},
        {"top_logprobs", "3"},
        {"max_completion_tokens", "256"},
        {"parallel_tool_calls", "false"},
        {"reasoning_effort", R"("high")"},
        {"user", R"("u-1")"},
        {"metadata", R"({"k":"v"})"},
        {"store", "true"},
        {"service_tier", R"("flex")"},
        {"modalities", R"(["text","audio"])"},
        {"prediction", R"({"type":"content","content":"x"})"},
        {"audio", R"({"voice":"alloy","format":"wav"})"},
        {"web_search_options", R"({"search_context_size":"low"})"},
    };
    for (const auto& [name, value] : fields) {
        const std::string body = R"({"model":"m","messages":[],")" + std::string(name) + "\":" + value + "}";
        EXPECT_EQ(reencode(body), body) << name;
    }
}

TEST(ChatEncode, DeveloperMessagesGoToTheLocalModelAsSystemMessages) {
    auto decoded = decode_chat_request(
        R"({"model":"m","messages":[{"role":"developer","content":"d"},{"role":"system","content":"s"},{"role":"user","content":"u"}]})");
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(encode_chat_request(*decoded, RoleSet::LocalModel),
              R"({"model":"m","messages":[{"role":"system","content":"d"},{"role":"system","content":"s"},{"role":"user","content":"u"}]})");
    EXPECT_NE(encode_chat_request(*decoded).find(R"({"role":"developer","content":"d"})"), std::string::npos);
}

}  // namespace
}  // namespace tovarlen
