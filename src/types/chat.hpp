#pragma once

// The chat-completions request as clients send it and back ends receive it. Plain values that own
// their data; fields are in declaration order, which is also the order of keys on output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovarlen {

enum class MessageRole { System, User, Assistant, Tool, Developer };

std::string_view role_name(MessageRole role) noexcept;

// Developer messages are the newer name for system messages: routing treats both alike.
inline bool is_system_like(MessageRole role) noexcept {
    return role == MessageRole::System || role == MessageRole::Developer;
}

struct ImageUrl {
    std::string url;
    std::optional<std::string> detail;
};

struct TextPart {
    std::string text;
};

struct ImageUrlPart {
    ImageUrl image_url;
};

// One element of a content list; its JSON `type` key ("text", "image_url") selects the kind.
using ContentPart = std::variant<TextPart, ImageUrlPart>;

// An assistant message that only calls tools carries no content: JSON null, or no key at all.
// Either is written back as it came.
enum class NoContent { Null, Absent };

// A message's content: a plain string, a list of parts, or none (assistant messages only).
struct MessageContent {
    std::variant<std::string, std::vector<ContentPart>, NoContent> value;

    bool is_absent() const noexcept {
        const auto* none = std::get_if<NoContent>(&value);
        return none != nullptr && *none == NoContent::Absent;
    }

    // The text of the content: the string, or the text parts joined by line feeds; empty for none.
    std::string text_content() const;
    // The byte length of text_content(), without building it.
    std::size_t text_length() const;
    // Whether `needle` occurs in text_content(), byte for byte.
    bool contains(std::string_view needle) const;
};

struct ToolCallFunction {
    std::string name;
    std::string arguments;  // JSON text, kept verbatim as a string
};

struct ToolCall {
    std::string id;
    std::string type;
    ToolCallFunction function;
};

struct ChatMessage {
    MessageRole role = MessageRole::User;
    MessageContent content{NoContent::Absent};
    std::optional<std::string> name;
    std::optional<std::string> tool_call_id;
    std::optional<std::vector<ToolCall>> tool_calls;
    std::optional<std::string> refusal;  // object form only
};

// Any JSON value, kept as compact JSON text so that it goes out exactly as it came (null
// included); empty when the key was absent.
struct JsonText {
    std::string text;

    bool present() const noexcept { return !text.empty(); }
};

struct ToolFunction {
    std::string name;
    std::optional<std::string> description;
    JsonText parameters;
    std::optional<bool> strict;  // object form only
};

struct Tool {
    std::string type;
    ToolFunction function;
};

struct ToolChoiceFunction {
    std::string name;
};

struct ToolChoiceObject {
    std::string type;
    ToolChoiceFunction function;
};

// "auto", "none" or any other string, or an object naming one function.
struct ToolChoice {
    std::variant<std::string, ToolChoiceObject> value;
};

struct StreamOptions {
    bool include_usage = false;
};

// One stop sequence as a string, or a list of them; each goes out in the form it came in.
struct Stop {
    std::variant<std::string, std::vector<std::string>> value;
};

struct ChatCompletionRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::uint32_t> max_tokens;
    std::optional<bool> stream;
    std::optional<StreamOptions> stream_options;
    std::optional<std::vector<Tool>> tools;
    std::optional<ToolChoice> tool_choice;
    std::optional<Stop> stop;

    // The protocol's other request fields, object form only: passed on as the JSON the client
    // sent, never interpreted. Every key not declared here is dropped.
    std::optional<JsonText> response_format;
    std::optional<JsonText> seed;
    std::optional<JsonText> n;
    std::optional<JsonText> presence_penalty;
    std::optional<JsonText> frequency_penalty;
    std::optional<JsonText> logit_bias;
    std::optional<JsonText> logprobs;
    std::optional<JsonText> top_logprobs;
    std::optional<JsonText> max_completion_tokens;
    std::optional<JsonText> parallel_tool_calls;
    std::optional<JsonText> reasoning_effort;
    std::optional<JsonText> user;
    std::optional<JsonText> metadata;
    std::optional<JsonText> store;
    std::optional<JsonText> service_tier;
    std::optional<JsonText> modalities;
    std::optional<JsonText> prediction;
    std::optional<JsonText> audio;
    std::optional<JsonText> web_search_options;
};

}  // namespace tovarlen
