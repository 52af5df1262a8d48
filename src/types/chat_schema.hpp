/*
 * Ties each JSON key to a member of a chat struct through a pointer to member, all at compile
 * time, so walking a record needs no code per struct. The encoder passes a record's `fields` to
 * `schema::for_each_field` and reaches each value as `record.*field.member`; `ChatRecord` tells it
 * which types have such a table. Reordering a tuple therefore reorders the JSON, and a struct
 * member with no entry does not appear in it.
 */
#pragma once

// Each chat record's JSON shape, written once for the decoder and the encoder:
// what the record is called in error messages, and its fields in declaration
// order, which is also the order of keys on output.

#include <string_view>
#include <tuple>

#include "schema/fields.hpp"
#include "types/chat.hpp"

namespace tovarlen {

// Declared but not defined, so a type without a specialization has no `fields` to name and fails
// `ChatRecord`; using its schema directly does not compile.
template <class Record>
struct RecordSchema;

template <>
struct RecordSchema<ChatCompletionRequest> {
    using R = ChatCompletionRequest;
    static constexpr std::string_view expecting = "struct ChatCompletionRequest";
    static constexpr std::string_view length_expecting = "struct ChatCompletionRequest with 10 elements";
    // The name is plain text next to a member pointer, so the compiler cannot notice a key paired
    // with the wrong member. Since the encoder chooses its overload from the member's type,
    // changing that type in the struct can change the JSON without an edit here.
    static constexpr auto fields = std::make_tuple(
        schema::field("model", &R::model), schema::field("messages", &R::messages),
        schema::field("temperature", &R::temperature), schema::field("top_p", &R::top_p),
        schema::field("max_tokens", &R::max_tokens), schema::field("stream", &R::stream),
        schema::field("stream_options", &R::stream_options), schema::field("tools", &R::tools),
        schema::field("tool_choice", &R::tool_choice), schema::field("stop", &R::stop),
        schema::field("response_format", &R::response_format), schema::field("seed", &R::seed),
        schema::field("n", &R::n), schema::field("presence_penalty", &R::presence_penalty),
        schema::field("frequency_penalty", &R::frequency_penalty), schema::field("logit_bias", &R::logit_bias),
        schema::field("logprobs", &R::logprobs), schema::field("top_logprobs", &R::top_logprobs),
        schema::field("max_completion_tokens", &R::max_completion_tokens),
        schema::field("parallel_tool_calls", &R::parallel_tool_calls),
        schema::field("reasoning_effort", &R::reasoning_effort), schema::field("user", &R::user),
        schema::field("metadata", &R::metadata), schema::field("store", &R::store),
        schema::field("service_tier", &R::service_tier), schema::field("modalities", &R::modalities),
        schema::field("prediction", &R::prediction), schema::field("audio", &R::audio),
        schema::field("web_search_options", &R::web_search_options));
    // The tuple holds 29 fields, but this count is 10, the same as in `length_expecting`: `model`
    // to `stop` are the first ten. A field put among them shifts which ones those are, so both
    // numbers and the order belong together.
    static constexpr std::size_t positional = 10;
};

template <>
struct RecordSchema<ChatMessage> {
    using R = ChatMessage;
    static constexpr std::string_view expecting = "struct ChatMessage";
    static constexpr std::string_view length_expecting = "struct ChatMessage with 5 elements";
    static constexpr auto fields =
        std::make_tuple(schema::field("role", &R::role), schema::field("content", &R::content),
                        schema::field("name", &R::name), schema::field("tool_call_id", &R::tool_call_id),
                        schema::field("tool_calls", &R::tool_calls), schema::field("refusal", &R::refusal));
    // Five of the six fields: `refusal`, the last, stands outside the count.
    static constexpr std::size_t positional = 5;
};

template <>
struct RecordSchema<ImageUrl> {
    using R = ImageUrl;
    static constexpr std::string_view expecting = "struct ImageUrl";
    static constexpr std::string_view length_expecting = "struct ImageUrl with 2 elements";
    // Without a `positional` of its own, this record names in `length_expecting` the full size of
    // its tuple, here 2. The same goes for the other records that leave it out, so adding a field
    // to one calls for a new number in that text.
    static constexpr auto fields = std::make_tuple(schema::field("url", &R::url), schema::field("detail", &R::detail));
};

template <>
struct RecordSchema<Tool> {
    using R = Tool;
    static constexpr std::string_view expecting = "struct Tool";
    static constexpr std::string_view length_expecting = "struct Tool with 2 elements";
    static constexpr auto fields =
        std::make_tuple(schema::field("type", &R::type), schema::field("function", &R::function));
};

template <>
struct RecordSchema<ToolFunction> {
    using R = ToolFunction;
    static constexpr std::string_view expecting = "struct ToolFunction";
    static constexpr std::string_view length_expecting = "struct ToolFunction with 3 elements";
    static constexpr auto fields =
        std::make_tuple(schema::field("name", &R::name), schema::field("description", &R::description),
                        schema::field("parameters", &R::parameters), schema::field("strict", &R::strict));
    // Three of the four: `strict` has to stay behind the others for the count to cover them.
    static constexpr std::size_t positional = 3;
};

template <>
struct RecordSchema<ToolCall> {
    using R = ToolCall;
    static constexpr std::string_view expecting = "struct ToolCall";
    static constexpr std::string_view length_expecting = "struct ToolCall with 3 elements";
    static constexpr auto fields = std::make_tuple(schema::field("id", &R::id), schema::field("type", &R::type),
                                                   schema::field("function", &R::function));
};

template <>
struct RecordSchema<ToolCallFunction> {
    using R = ToolCallFunction;
    static constexpr std::string_view expecting = "struct ToolCallFunction";
    static constexpr std::string_view length_expecting = "struct ToolCallFunction with 2 elements";
    static constexpr auto fields =
        std::make_tuple(schema::field("name", &R::name), schema::field("arguments", &R::arguments));
};

template <>
struct RecordSchema<ToolChoiceObject> {
    using R = ToolChoiceObject;
    static constexpr std::string_view expecting = "struct ToolChoiceObject";
    static constexpr std::string_view length_expecting = "struct ToolChoiceObject with 2 elements";
    static constexpr auto fields =
        std::make_tuple(schema::field("type", &R::type), schema::field("function", &R::function));
};

template <>
struct RecordSchema<ToolChoiceFunction> {
    using R = ToolChoiceFunction;
    static constexpr std::string_view expecting = "struct ToolChoiceFunction";
    static constexpr std::string_view length_expecting = "struct ToolChoiceFunction with 1 element";
    static constexpr auto fields = std::make_tuple(schema::field("name", &R::name));
};

template <>
struct RecordSchema<StreamOptions> {
    using R = StreamOptions;
    static constexpr std::string_view expecting = "struct StreamOptions";
    static constexpr std::string_view length_expecting = "struct StreamOptions with 1 element";
    static constexpr auto fields = std::make_tuple(schema::field("include_usage", &R::include_usage));
};

// True only once a specialization is visible. The compiler may keep its first answer for a type,
// so the specialization has to come before anything tests it. `Encoder::write` relies on this to
// keep its record template away from strings, numbers and variants.
template <class T>
concept ChatRecord = requires {
    RecordSchema<T>::fields;
};

}  // namespace tovarlen
