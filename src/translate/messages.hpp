#pragma once

// Anthropic-style Messages to chat completions and back, for a back end that speaks only chat.
//
// Requests: the system prompt (a string or blocks) becomes one system message, and a system entry
// inside `messages` stays a system message in its place; text, images (base64 or URL) and text
// documents become message parts; tool_use blocks become tool_calls (ids kept, input as the JSON
// arguments); tool_result blocks become tool messages in their order, right after the call, with
// any images they hold in a user message after them; thinking blocks sent back are dropped; tools
// become functions (input_schema as parameters), except those marked defer_loading and the
// provider's own server tools; tool_choice, max_tokens, stop_sequences, temperature, top_p,
// metadata.user_id and a thinking budget (as reasoning_effort) are carried; other fields are
// dropped and listed.
//
// Answers: reasoning becomes a thinking block, text a text block, each tool call a tool_use block
// (arguments that are no JSON object are kept whole as the string of kRawArgumentsField);
// finish_reason becomes stop_reason; usage keeps the cached prompt tokens apart. A stream gets
// message_start before its first delta, one content block per text, reasoning or tool call with
// increasing indices, input_json_delta pieces as the arguments arrive, then message_delta with
// the stop reason and the usage, and message_stop. Tool calls are told apart by their index, or,
// where a back end gives none that is a count, by their id; a call without an id gets one (see
// CallIds). A stream whose answer is not whole (see StreamTranslator), arguments cut before their
// end among them, ends with an error event instead of message_stop.

#include <string>
#include <string_view>
#include <vector>

#include "error/expected.hpp"
#include "translate/call_ids.hpp"
#include "translate/chat_stream.hpp"
#include "translate/json_nesting.hpp"
#include "translate/stream_translator.hpp"
#include "translate/translated_request.hpp"

namespace tovarlen::translate {

// Where the text of tool-call arguments that are no JSON object goes, so that nothing is lost.
inline constexpr std::string_view kRawArgumentsField = "_tovarlen_raw_arguments";

// The chat request for `model`, or why the body cannot be read.
Expected<TranslatedRequest, std::string> messages_to_chat(std::string_view body, std::string_view model,
                                                          ReasoningEffort effort = ReasoningEffort::Sent);

// A whole chat completion as a Messages answer; `model` names the answer when the back end does not.
// Why it cannot be, when the body is no chat completion.
Expected<std::string, std::string> chat_to_messages(std::string_view chat_body, std::string_view model);

// A chat stream as a Messages stream, piece by piece: each call gives the events the bytes given
// make, none held back longer than the chunk they came in.
class MessagesStream final : public StreamTranslator {
public:
    explicit MessagesStream(std::string model);

    bool failure_is_an_end() const noexcept override { return false; }

private:
    enum class Block { None, Text, Thinking, Tool };

    void on_content(ChatChunk& chunk) override;
    std::optional<std::string> cut_content() const override;
    void end_whole() override;
    void end_broken(std::string_view message) override;
    void start_message();
    void open_block(Block kind, const std::string& tool_id = {}, const std::string& tool_name = {});
    // Whether a piece goes on with the call whose block is open.
    bool continues_call(const ToolCallPiece& piece) const;
    void open_call(const ToolCallPiece& piece);
    void add_arguments(std::string_view arguments);
    void close_block();
    // A content block delta: `type` and `field` are the protocol's own names, `text` anything.
    void delta(std::string_view type, std::string_view field, std::string_view text);
    void event(std::string_view type, const std::string& data);

    std::string model_;
    std::string id_;
    bool started_ = false;
    Block block_ = Block::None;
    std::uint64_t next_index_ = 0;  // of the next content block
    CallIds ids_;
    std::size_t calls_ = 0;
    // The tool call whose block is open: its chat index and id as the back end gave them.
    std::optional<std::uint64_t> tool_index_;
    std::string tool_given_id_;
    bool tool_sent_ = false;   // its arguments so far went out as they came
    JsonNesting tool_nesting_;  // of what went out
    std::string tool_held_;    // or were held: they are no JSON object
};

// A finish reason as a stop reason.
std::string_view stop_reason_of(std::string_view finish_reason);

}  // namespace tovarlen::translate
