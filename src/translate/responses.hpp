#pragma once

// OpenAI Responses to chat completions and back, for a back end that speaks only chat.
//
// Requests: `instructions` becomes the system message; `input` (a string or items) becomes the
// conversation: messages (developer ones as system messages, their text and image parts),
// function and custom tool calls as the assistant's tool calls, their outputs as tool messages;
// reasoning items are dropped. Function tools keep their names, a namespace's tools are named
// "<namespace>__<name>", a custom (freeform) tool becomes a function of one string parameter,
// "input" (see ToolNames); the provider's own tools (web search and the like) are dropped.
// tool_choice, parallel_tool_calls, max_output_tokens, temperature, top_p, reasoning.effort and
// text.format (as response_format) are carried. Only stateless requests are translated: `store:
// true` or a previous_response_id is refused.
//
// Answers: a response with a reasoning item, a message item and a function_call or
// custom_tool_call item per tool call (named back to their tool, a custom tool's input the text
// exactly as the model wrote it), its status completed or incomplete (length, content filter), and
// the usage with the cached tokens. A stream gets the events agents read, each with its
// sequence_number: response.created and response.in_progress, then per item output_item.added,
// its deltas as they come (text, reasoning summary, function arguments, custom tool input) and
// its done events, then response.completed with the whole output and the usage. Tool calls are told
// apart and given ids as in MessagesStream. A stream whose answer is not whole (see
// StreamTranslator), or whose text and items pass StreamTranslator::kMaxGathered, ends with
// response.failed.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error/expected.hpp"
#include "translate/call_ids.hpp"
#include "translate/chat_stream.hpp"
#include "translate/stream_translator.hpp"
#include "translate/string_field.hpp"
#include "translate/translated_request.hpp"

namespace tovarlen::translate {

// The chat request for `model`, or why the request cannot be translated.
Expected<TranslatedRequest, std::string> responses_to_chat(std::string_view body, std::string_view model,
                                                          ReasoningEffort effort = ReasoningEffort::Sent);

// A whole chat completion as a response; `tools` names the calls back. Why it cannot be, when the
// body is no chat completion.
Expected<std::string, std::string> chat_to_response(std::string_view chat_body, std::string_view model,
                                                    const ToolNames& tools);

// A chat stream as a Responses stream, piece by piece (see MessagesStream).
class ResponsesStream final : public StreamTranslator {
public:
    ResponsesStream(std::string model, std::shared_ptr<const ToolNames> tools);

    bool failure_is_an_end() const noexcept override { return true; }

private:
    enum class Item { None, Reasoning, Message, FunctionCall, CustomCall };

    void on_content(ChatChunk& chunk) override;
    void end_whole() override;
    void end_broken(std::string_view message) override;
    void start_response();
    void open_item(Item kind, const ToolCallPiece* call = nullptr);
    bool continues_call(const ToolCallPiece& piece) const;
    void add_call_piece(const ToolCallPiece& piece);
    // Keeps `text` for the open item's done events; false (and the answer given up) past the bound.
    bool gather(std::string_view text);
    void close_item();
    void event(std::string_view type, boost::json::object data);
    boost::json::object response_object(std::string_view status) const;

    std::string model_;
    std::shared_ptr<const ToolNames> tools_;
    std::string id_;
    std::uint64_t sequence_ = 0;
    bool started_ = false;

    Item item_ = Item::None;
    std::string item_id_;
    std::uint64_t next_output_ = 0;  // of the next item
    std::string text_;               // the open item's text, arguments or input so far
    std::size_t gathered_ = 0;       // bytes of text kept for the answer's later events
    CallIds ids_;
    std::size_t calls_ = 0;
    std::optional<std::uint64_t> call_index_;  // the open call's, as the back end gave it
    std::string call_given_id_;
    std::string call_id_;
    std::string call_name_;  // as the back end named the call
    const ToolNames::Tool* tool_ = nullptr;
    StringField custom_input_;
    boost::json::array output_;  // the items done, for response.completed

};

}  // namespace tovarlen::translate
