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

enum class MessageRole { System, User, Assistant, Tool };

std::string_view role_name(MessageRole role) noexcept;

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

// A message's content: a plain string, or a list of parts.
struct MessageContent {
    std::variant<std::string, std::vector<ContentPart>> value;

    // The text of the content: the string, or the text parts joined by line feeds.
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
    MessageContent content;
    std::optional<std::string> name;
    std::optional<std::string> tool_call_id;
    std::optional<std::vector<ToolCall>> tool_calls;
};

// Any JSON value, kept as compact JSON text so that it goes out exactly as it came.
struct JsonText {
    std::string text = "null";
};

struct ToolFunction {
    std::string name;
    std::string description;
    JsonText parameters;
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
    std::optional<std::vector<std::string>> stop;
};

}  // namespace tovarlen
