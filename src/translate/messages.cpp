/*
 * Carries requests from the Messages format to the chat format and answers back again.
 * messages_to_chat parses a request once, builds a separate chat object from it (turns, tools,
 * then settings) and returns that as text, with notes on what was left out. chat_to_messages turns
 * a whole answer into content blocks, while MessagesStream does the same chunk by chunk, appending
 * events to out_. The stream keeps at most one block open: opening another closes the last, and
 * next_index_ moves on only at a close, so deltas carry the index of the open block.
 */
#include "translate/messages.hpp"

#include <boost/json.hpp>

#include "json/writer.hpp"
#include "text/sse_event.hpp"
#include "translate/json_values.hpp"

namespace tovarlen::translate {
namespace {

namespace json = boost::json;

// The fields of a Messages request this translation reads; every other is dropped and listed.
constexpr std::string_view kMessagesFields[] = {"model",       "system",      "messages", "tools",    "tool_choice",
                                            "max_tokens",  "stop_sequences", "temperature", "top_p", "metadata",
                                            "thinking",    "output_config", "stream"};

// A field translated from now on must also go into kMessagesFields, or it would be carried and
// still be reported as dropped by messages_to_chat.
bool is_read_field(std::string_view key) {
    return std::find(std::begin(kMessagesFields), std::end(kMessagesFields), key) != std::end(kMessagesFields);
}

// The text of a string, or of the text blocks of an array, joined by blank lines.
std::string text_of(const json::value& content) {
    if (content.is_string()) {
        return std::string(content.as_string());
    }
    std::string text;
    // Content that is neither a string nor an array gives an empty string, and blocks of other
    // types are passed over. Blocks "a" and "b" give "a", a blank line, then "b"; a single block
    // gets no separator.
    if (const json::array* blocks = content.if_array()) {
        for (const json::value& block : *blocks) {
            if (block.is_object() && string_at(block.as_object(), "type") == "text") {
                text += (text.empty() ? "" : "\n\n") + string_at(block.as_object(), "text");
            }
        }
    }
    return text;
}

// An image block as a chat image part: its URL, or its base64 data as a data URL.
std::optional<json::object> image_part(const json::object& block) {
    // Callers must check the result: a block without a source object, or with a source of another
    // type, gives nothing, and the image is then left out of the message.
    const json::object* source = object_at(block, "source");
    if (source == nullptr) {
        return std::nullopt;
    }
    std::string url;
    if (string_at(*source, "type") == "base64") {
        // Media type image/png with data AAAA gives data:image/png;base64,AAAA, so inline data
        // travels in the same url field as a link.
        url = "data:" + string_at(*source, "media_type") + ";base64," + string_at(*source, "data");
    } else if (string_at(*source, "type") == "url") {
        url = string_at(*source, "url");
    } else {
        return std::nullopt;
    }
    return json::object{{"type", "image_url"}, {"image_url", json::object{{"url", url}}}};
}

json::object text_part(std::string text) {
    return json::object{{"type", "text"}, {"text", std::move(text)}};
}

// A user message's parts: a plain string when all are text, else the parts.
json::value content_of(json::array parts) {
    std::string text;
    // The first part that is not text returns the whole array as it came, and the text joined so
    // far is thrown away. as_object throws on a value that is no object, so the array must hold
    // objects only, as the one add_user_turn builds does.
    for (const json::value& part : parts) {
        if (string_at(part.as_object(), "type") != "text") {
            return parts;
        }
        text += (text.empty() ? "" : "\n\n") + string_at(part.as_object(), "text");
    }
    return json::string(text);
}

// A user turn: its tool results as tool messages first (a chat back end wants them right after
// the call), then its own text and images, then the tool results' images.
void add_user_turn(json::array& messages, const json::value& content) {
    if (content.is_string()) {
        messages.push_back(json::object{{"role", "user"}, {"content", content}});
        return;
    }
    const json::array* blocks = content.if_array();
    if (blocks == nullptr) {
        return;
    }
    // Tool messages are pushed inside the loop, but these two lists only after it, which is what
    // puts the results first. Blocks text, result A, result B with an image become tool A, tool B,
    // a user message with the text, and a user message with the image.
    json::array parts;
    json::array result_images;
    for (const json::object& block : objects_in(*blocks)) {
        const std::string type = string_at(block, "type");
        if (type == "text") {
            parts.push_back(text_part(string_at(block, "text")));
        } else if (type == "image") {
            if (auto image = image_part(block)) {
                parts.push_back(std::move(*image));
            }
        } else if (type == "document") {
            // Only a document whose source is plain text is carried, as one more text part; a
            // document with another source adds nothing.
            const json::object* source = object_at(block, "source");
            if (source != nullptr && string_at(*source, "type") == "text") {
                parts.push_back(text_part(string_at(*source, "data")));
            }
        } else if (type == "tool_result") {
            std::string text;
            if (const json::value* result = block.if_contains("content")) {
                text = text_of(*result);
                // text_of took only the text blocks of the result, and the tool message below
                // holds just that string, so images are set aside here for the user message at the
                // end.
                if (const json::array* inner = result->if_array()) {
                    for (const json::value& item : *inner) {
                        if (item.is_object() && string_at(item.as_object(), "type") == "image") {
                            if (auto image = image_part(item.as_object())) {
                                result_images.push_back(std::move(*image));
                            }
                        }
                    }
                }
            }
            // The tool message built here has no error field, so a failed call is marked in its
            // text: "no such file" becomes "[error] no such file". Only a boolean true counts.
            if (const json::value* error = block.if_contains("is_error"); error != nullptr && error->is_bool() &&
                                                                          error->as_bool()) {
                text = "[error] " + text;
            }
            messages.push_back(
                json::object{{"role", "tool"}, {"tool_call_id", string_at(block, "tool_use_id")}, {"content", text}});
        }
    }
    // A turn that held nothing but tool results has no parts, and then no empty user message
    // follows the tool messages.
    if (!parts.empty()) {
        messages.push_back(json::object{{"role", "user"}, {"content", content_of(std::move(parts))}});
    }
    if (!result_images.empty()) {
        // The images arrive apart from the results they belong to, so a line of text in front
        // tells the model where they come from.
        json::array images{text_part("The images the tool results above hold:")};
        for (json::value& image : result_images) {
            images.push_back(std::move(image));
        }
        messages.push_back(json::object{{"role", "user"}, {"content", std::move(images)}});
    }
}

// An assistant turn: its text, and its tool_use blocks as tool calls; thinking blocks go.
void add_assistant_turn(json::array& messages, const json::value& content) {
    json::object message{{"role", "assistant"}};
    if (content.is_string()) {
        message["content"] = content;
        messages.push_back(std::move(message));
        return;
    }
    std::string text;
    json::array calls;
    // Content that is neither a string nor an array leaves both text and calls empty, and the turn
    // still becomes an assistant message, with empty content.
    if (const json::array* blocks = content.if_array()) {
        for (const json::object& block : objects_in(*blocks)) {
            const std::string type = string_at(block, "type");
            if (type == "text") {
                text += (text.empty() ? "" : "\n\n") + string_at(block, "text");
            } else if (type == "tool_use") {
                const json::value* input = block.if_contains("input");
                // Chat takes arguments as JSON text, not as a value, hence the serializing: input
                // {"path":"a"} becomes the string {"path":"a"}. A call without input gets "{}", so
                // the text is still a valid object.
                calls.push_back(json::object{
                    {"id", string_at(block, "id")},
                    {"type", "function"},
                    {"function", json::object{{"name", string_at(block, "name")},
                                              {"arguments", input != nullptr ? json::serialize(*input) : "{}"}}}});
            }
        }
    }
    // Content is null only when there are calls and no text; a turn with neither keeps an empty
    // string. Both branches are spelled as json::value so that the conditional has one type.
    message["content"] = text.empty() && !calls.empty() ? json::value(nullptr) : json::value(json::string(text));
    if (!calls.empty()) {
        message["tool_calls"] = std::move(calls);
    }
    messages.push_back(std::move(message));
}

// Returns the chat tool_choice and, as a side effect, may set parallel_tool_calls in out, because
// Messages keeps both in one object. A type that is not known falls through to "auto".
json::value tool_choice_of(const json::object& choice, json::object& out) {
    const std::string type = string_at(choice, "type");
    // Checked before the type, so the ban on parallel calls holds whatever the choice is. When it
    // is absent or false nothing is written, and the back end's default stands.
    if (const json::value* parallel = choice.if_contains("disable_parallel_tool_use");
        parallel != nullptr && parallel->is_bool() && parallel->as_bool()) {
        out["parallel_tool_calls"] = false;
    }
    if (type == "any") {
        return "required";
    }
    if (type == "none") {
        return "none";
    }
    if (type == "tool") {
        return json::object{{"type", "function"}, {"function", json::object{{"name", string_at(choice, "name")}}}};
    }
    return "auto";
}

// The reasoning effort a request asks for: its thinking budget's (small, middling, large), or with
// adaptive thinking the effort of output_config; none when it does not think.
std::optional<std::string_view> effort_asked(const json::object& in) {
    const json::object* thinking = object_at(in, "thinking");
    const std::string type = thinking != nullptr ? string_at(*thinking, "type") : std::string();
    // Budgets of 4095, 4096, 16383 and 16384 give low, medium, medium and high. The thinking
    // pointer is not null here, since type is empty without it.
    if (type == "enabled") {
        const std::uint64_t budget = count_at(*thinking, "budget_tokens");
        return budget < 4096 ? "low" : budget < 16384 ? "medium" : "high";
    }
    const json::object* output = object_at(in, "output_config");
    // The effort of output_config counts only beside adaptive thinking; with thinking absent or of
    // another type it is ignored.
    if (type != "adaptive" || output == nullptr) {
        return std::nullopt;
    }
    const std::string effort = string_at(*output, "effort");
    // The match returned is a view of the literal, not of the local string effort, which dies with
    // this call.
    for (const std::string_view known : {"low", "medium", "high"}) {
        if (effort == known) {
            return known;
        }
    }
    // "max" has no step of its own among the three above and is lowered to "high"; any other word
    // asks for nothing.
    return effort == "max" ? std::optional<std::string_view>("high") : std::nullopt;
}

// Input counts include the cached tokens, while Messages reports the two apart, so they are
// subtracted: input 1000 with 800 read from the cache gives 200 and 800. A cache count above the
// input gives 0, as the unsigned subtraction would otherwise wrap to a huge number.
json::object message_usage_of(const TokenCounts& usage) {
    const std::uint64_t fresh = usage.input > usage.cache_read ? usage.input - usage.cache_read : 0;
    return json::object{{"input_tokens", fresh},
                        {"cache_creation_input_tokens", 0},
                        {"cache_read_input_tokens", usage.cache_read},
                        {"output_tokens", usage.output}};
}

// Tool-call arguments as a tool_use input: the object they are, or their text kept whole.
json::value input_of(std::string_view arguments) {
    // A call without parameters may come with empty or blank arguments; that is an empty object,
    // not text to be kept raw.
    if (arguments.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return json::object{};
    }
    boost::system::error_code error;
    // With an error code, bad JSON is reported instead of thrown. Valid JSON that is no object is
    // wrapped as well: the arguments [1] become an object whose kRawArgumentsField is the string
    // "[1]".
    json::value parsed = json::parse(arguments, error);
    if (!error && parsed.is_object()) {
        return parsed;
    }
    return json::object{{kRawArgumentsField, arguments}};
}

// An answer without an id gets the fixed "msg_tovarlen", so this id does not tell two such answers
// apart.
std::string message_id(std::string_view chat_id) {
    return "msg_" + std::string(chat_id.empty() ? "tovarlen" : chat_id);
}

// The system prompt, then each turn in its place.
json::array turns_of_messages(const json::object& in) {
    json::array messages;
    if (const json::value* system = in.if_contains("system")) {
        // A system prompt whose text comes out empty adds no message at all.
        if (std::string text = text_of(*system); !text.empty()) {
            messages.push_back(json::object{{"role", "system"}, {"content", std::move(text)}});
        }
    }
    const json::array* turns = array_at(in, "messages");
    if (turns == nullptr) {
        return messages;
    }
    for (const json::object& message : objects_in(*turns)) {
        const std::string role = string_at(message, "role");
        // The reference below needs an object that outlives the expression, hence the static. A
        // turn without content is treated as one whose content is an empty string.
        static const json::value kEmpty = "";
        const json::value* content = message.if_contains("content");
        const json::value& given = content != nullptr ? *content : kEmpty;
        if (role == "assistant") {
            add_assistant_turn(messages, given);
        } else if (role == "system") {
            messages.push_back(json::object{{"role", "system"}, {"content", text_of(given)}});
        } else {
            // Whatever is neither assistant nor system is taken as a user turn, a missing or
            // unknown role included.
            add_user_turn(messages, given);
        }
    }
    return messages;
}

// The agent's own tools as chat functions; deferred ones and the provider's own are left out.
json::array functions_of_tools(const json::array& tools, TranslatedRequest& translated) {
    json::array functions;
    for (const json::object& tool : objects_in(tools)) {
        const std::string name = string_at(tool, "name");
        const json::value* deferred = tool.if_contains("defer_loading");
        // Tested before the type, so a deferred tool of the provider is listed once, under
        // dropped, and not under hosted as well.
        if (deferred != nullptr && deferred->is_bool() && deferred->as_bool()) {
            translated.dropped.push_back("tool " + name + " (defer_loading)");
            continue;
        }
        const std::string type = string_at(tool, "type");
        // No type, or "custom", marks a tool the agent runs itself. Another type goes to
        // translated.hosted under its name, or under its type when it has no name.
        if (!type.empty() && type != "custom") {
            translated.hosted.push_back(name.empty() ? type : name);
            continue;
        }
        json::object function{{"name", name}};
        if (const json::value* description = tool.if_contains("description"); description != nullptr) {
            function["description"] = *description;
        }
        const json::object* schema = object_at(tool, "input_schema");
        // A tool without a schema still gets parameters: the plain object type, which names no
        // properties.
        function["parameters"] = schema != nullptr ? json::value(*schema) : json::value(json::object{{"type", "object"}});
        functions.push_back(json::object{{"type", "function"}, {"function", std::move(function)}});
    }
    return functions;
}

// The sampling, length, stop, user, reasoning and stream fields.
void add_messages_settings(json::object& out, const json::object& in, ReasoningEffort effort, TranslatedRequest& translated) {
    // These keep their names in chat. A value that is no number is left out, and it does not show
    // among the dropped fields either, since the field counts as read.
    for (const std::string_view key : {"max_tokens", "temperature", "top_p"}) {
        if (const json::value* value = in.if_contains(key); value != nullptr && value->is_number()) {
            out[key] = *value;
        }
    }
    if (const json::array* stops = array_at(in, "stop_sequences"); stops != nullptr && !stops->empty()) {
        out["stop"] = *stops;
    }
    if (const json::object* metadata = object_at(in, "metadata")) {
        if (std::string user = string_at(*metadata, "user_id"); !user.empty()) {
            out["user"] = std::move(user);
        }
    }
    // The effort goes out only when the caller allows it with ReasoningEffort::Sent; the flag
    // tells the caller that this body does carry one.
    if (const auto asked = effort_asked(in); asked && effort == ReasoningEffort::Sent) {
        out["reasoning_effort"] = *asked;
        translated.reasoning_effort = true;
    }
    // A stream reports its token counts only if asked to, and end_whole needs them for the usage
    // in message_delta.
    if (const json::value* stream = in.if_contains("stream"); stream != nullptr && stream->is_bool() && stream->as_bool()) {
        out["stream"] = true;
        out["stream_options"] = json::object{{"include_usage", true}};
    }
}

}  // namespace

// "stop", an empty reason and reasons not known here all count as a normal end of turn. The views
// returned are of literals, so they stay valid.
std::string_view stop_reason_of(std::string_view finish_reason) {
    if (finish_reason == "length") {
        return "max_tokens";
    }
    if (finish_reason == "tool_calls" || finish_reason == "function_call") {
        return "tool_use";
    }
    if (finish_reason == "content_filter") {
        return "refusal";
    }
    return "end_turn";
}

Expected<TranslatedRequest, std::string> messages_to_chat(std::string_view body, std::string_view model,
                                                          ReasoningEffort effort) {
    boost::system::error_code error;
    // The agent's request is read once and let go of whole: its values are taken from an arena.
    json::monotonic_resource arena;
    // Parsed values live in the arena, which is declared first and so destroyed last. The pointer
    // does not own it, so nothing that refers to these values may leave this function; the body
    // returned is a string of its own.
    json::value parsed = json::parse(body, error, json::storage_ptr(&arena));
    if (error || !parsed.is_object()) {
        return Unexpected{std::string("The request body is not a JSON object")};
    }
    const json::object& in = parsed.as_object();
    TranslatedRequest translated;
    // The model is the caller's; the one named in the request is read past and not copied.
    json::object out{{"model", model}};
    out["messages"] = turns_of_messages(in);
    if (const json::array* tools = array_at(in, "tools")) {
        // Without any function left, neither tools nor tool_choice is sent: a choice would have
        // nothing to choose from.
        if (json::array functions = functions_of_tools(*tools, translated); !functions.empty()) {
            out["tools"] = std::move(functions);
            if (const json::object* choice = object_at(in, "tool_choice")) {
                // The right side of the assignment runs first, so its insertion of
                // parallel_tool_calls is over before the reference to tool_choice is taken; an
                // insertion after that could move the element.
                out["tool_choice"] = tool_choice_of(*choice, out);
            }
        }
    }
    add_messages_settings(out, in, effort, translated);
    for (const auto& field : in) {
        if (!is_read_field(field.key())) {
            translated.dropped.push_back(std::string(field.key()));
        }
    }
    translated.body = json::serialize(out);
    return translated;
}

Expected<std::string, std::string> chat_to_messages(std::string_view chat_body, std::string_view model) {
    auto read = read_chat_answer(chat_body);
    if (!read) {
        return Unexpected{std::move(read).error()};
    }
    const ChatChunk& answer = *read;
    json::array content;
    // The blocks keep a fixed order, reasoning, text, then calls, the same order in which the
    // stream takes the parts of one chunk.
    if (!answer.reasoning.empty()) {
        content.push_back(json::object{{"type", "thinking"}, {"thinking", answer.reasoning}, {"signature", ""}});
    }
    if (!answer.text.empty()) {
        content.push_back(json::object{{"type", "text"}, {"text", answer.text}});
    }
    CallIds ids;
    std::size_t ordinal = 0;
    for (const ToolCallPiece& call : answer.tool_calls) {
        // The ordinal is the place of the call in this answer, counted from 0, and one CallIds
        // serves the whole answer.
        content.push_back(json::object{{"type", "tool_use"},
                                       {"id", ids.next(call.id, answer.id, ordinal++)},
                                       {"name", call.name},
                                       {"input", input_of(call.arguments)}});
    }
    // A missing finish reason becomes "end_turn" and missing usage becomes default counts, so
    // these fields are present in the answer either way.
    json::object out{{"id", message_id(answer.id)},
                     {"type", "message"},
                     {"role", "assistant"},
                     {"model", answer.model.empty() ? std::string(model) : answer.model},
                     {"content", std::move(content)},
                     {"stop_reason", stop_reason_of(answer.finish_reason.value_or(""))},
                     {"stop_sequence", nullptr},
                     {"usage", message_usage_of(answer.usage.value_or(TokenCounts{}))}};
    return json::serialize(out);
}

// The model given is what message_start names unless a chunk brings another one before that event
// goes out.
MessagesStream::MessagesStream(std::string model) : model_(std::move(model)) {}

void MessagesStream::event(std::string_view type, const std::string& data) {
    append_sse_event(out_, type, data);
}

void MessagesStream::start_message() {
    // Both on_content and end_whole call this, and the flag keeps the event to one per stream. Id
    // and model are fixed from here on; the usage here is a placeholder, the counts follow in
    // message_delta.
    if (started_) {
        return;
    }
    started_ = true;
    json::object message{{"id", message_id(id_)},
                         {"type", "message"},
                         {"role", "assistant"},
                         {"model", model_},
                         {"content", json::array{}},
                         {"stop_reason", nullptr},
                         {"stop_sequence", nullptr},
                         {"usage", message_usage_of({})}};
    event("message_start", json::serialize(json::object{{"type", "message_start"}, {"message", std::move(message)}}));
}

void MessagesStream::open_block(Block kind, const std::string& tool_id, const std::string& tool_name) {
    // Must come first: closing advances next_index_, which the new block then uses, and clears the
    // state of the last tool call.
    close_block();
    json::object block;
    if (kind == Block::Text) {
        block = {{"type", "text"}, {"text", ""}};
    } else if (kind == Block::Thinking) {
        block = {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}};
    } else {
        block = {{"type", "tool_use"}, {"id", tool_id}, {"name", tool_name}, {"input", json::object{}}};
    }
    event("content_block_start", json::serialize(json::object{
                                     {"type", "content_block_start"}, {"index", next_index_}, {"content_block", block}}));
    block_ = kind;
}

// Writes to next_index_, which is the open block's index until close_block raises it, so a block
// must be open. type and field go in without escaping and must be plain literals; only text passes
// through the JSON writer.
void MessagesStream::delta(std::string_view type, std::string_view field, std::string_view text) {
    // Most events of a stream are these: written straight into the output.
    out_.append("event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":");
    out_.append(std::to_string(next_index_));
    out_.append(",\"delta\":{\"type\":\"").append(type).append("\",\"").append(field).append("\":");
    // Spelled in full because json is an alias of boost::json in this file.
    tovarlen::json::append_string(out_, text);
    out_.append("}}\n\n");
}

void MessagesStream::close_block() {
    // With no block open there is no event and the index stays, so callers need not check first.
    if (block_ == Block::None) {
        return;
    }
    // Held and sent exclude each other: holding starts only while nothing but blanks has gone out,
    // and once it has started nothing more is sent. Held text [1,2] goes out as an object with
    // that text under kRawArgumentsField, so the client can still parse the pieces it joins.
    if (block_ == Block::Tool) {
        // Arguments held back were no JSON object: they go whole, as a string; none at all, as {}.
        if (!tool_held_.empty()) {
            delta("input_json_delta", "partial_json",
                  json::serialize(json::object{{kRawArgumentsField, std::exchange(tool_held_, std::string())}}));
        } else if (!tool_sent_) {
            delta("input_json_delta", "partial_json", "{}");
        }
        tool_index_.reset();
        tool_given_id_.clear();
        tool_sent_ = false;
        tool_nesting_ = JsonNesting();
    }
    event("content_block_stop", json::serialize(json::object{{"type", "content_block_stop"}, {"index", next_index_}}));
    // Raised only after the stop event, which still names the block being closed.
    ++next_index_;
    block_ = Block::None;
}

void MessagesStream::on_content(ChatChunk& chunk) {
    // The first id that is not empty is kept for the whole stream, and ids_ gets it for later
    // calls too.
    if (id_.empty()) {
        id_ = chunk.id;
    }
    if (!chunk.model.empty() && !started_) {
        model_ = chunk.model;
    }
    start_message();
    if (!chunk.reasoning.empty()) {
        // A block is reused while its kind goes on. Reasoning, text, text gives a thinking block
        // at index 0 and one text block at index 1 with two deltas.
        if (block_ != Block::Thinking) {
            open_block(Block::Thinking);
        }
        delta("thinking_delta", "thinking", chunk.reasoning);
    }
    if (!chunk.text.empty()) {
        if (block_ != Block::Text) {
            open_block(Block::Text);
        }
        delta("text_delta", "text", chunk.text);
    }
    for (const ToolCallPiece& piece : chunk.tool_calls) {
        if (!continues_call(piece)) {
            open_call(piece);
        }
        if (failure()) {
            return;  // given up: nothing follows its error event
        }
        if (!piece.arguments.empty()) {
            add_arguments(piece.arguments);
        }
    }
}

bool MessagesStream::continues_call(const ToolCallPiece& piece) const {
    if (block_ != Block::Tool) {
        return false;
    }
    // An index settles the matter alone. After a piece with index 0, another with index 0 goes on
    // and one with index 1 starts a call; it also starts one if the open call came without an
    // index.
    if (piece.index) {
        return piece.index == tool_index_;
    }
    return piece.id.empty() || piece.id == tool_given_id_;  // a new id is a new call
}

// The back ends send one call after another: the next one closes the one before.
void MessagesStream::open_call(const ToolCallPiece& piece) {
    // Closing the block now would leave the client with half an object, so the stream fails
    // instead. Held arguments need no such test, since they are sent as a string, complete or not.
    if (block_ == Block::Tool && tool_sent_ && !tool_nesting_.closed()) {
        give_up("a tool call's arguments were cut before their end");
        return;
    }
    // open_block runs before the two fields are set, because the close inside it clears them. The
    // id kept for comparing is the back end's own, not the one ids_ returns, since later pieces
    // can only repeat the former.
    open_block(Block::Tool, ids_.next(piece.id, id_, calls_++), piece.name);
    tool_index_ = piece.index;
    tool_given_id_ = piece.id;
}

// Arguments go out as they come while they can be a JSON object; others are held whole.
void MessagesStream::add_arguments(std::string_view arguments) {
    const std::size_t first = arguments.find_first_not_of(" \t\r\n");
    // The first character that is not blank decides. Until one comes, blanks count as possibly an
    // object and are passed on, which does no harm in front of JSON.
    const bool object_so_far = tool_sent_ || first == std::string_view::npos || arguments[first] == '{';
    // Once something is held, later pieces are held too, even one that begins with a brace: "[1,"
    // and then "{}]" stay together in tool_held_.
    if (tool_held_.empty() && object_so_far) {
        tool_sent_ = tool_sent_ || first != std::string_view::npos;
        tool_nesting_.feed(arguments);
        delta("input_json_delta", "partial_json", arguments);
        return;
    }
    // Tested before appending, so tool_held_ never grows past kMaxGathered; reaching it exactly is
    // allowed. The shift by 20 turns bytes into MiB for the message.
    if (tool_held_.size() + arguments.size() > kMaxGathered) {
        give_up("a tool call's arguments are longer than the " + std::to_string(kMaxGathered >> 20) +
                " MiB held for them");
        return;
    }
    tool_held_ += arguments;
}

// The same test as in open_call, for the last call of a stream, which no later call would check.
// Held arguments, text and reasoning give no objection here.
std::optional<std::string> MessagesStream::cut_content() const {
    if (block_ == Block::Tool && tool_sent_ && !tool_nesting_.closed()) {
        return std::string("a tool call's arguments were cut before their end");
    }
    return std::nullopt;
}

// A stream without any content still gets its message_start here. close_block must come before
// message_delta, as it sends held arguments and the last stop event; a missing finish reason is
// read as "stop".
void MessagesStream::end_whole() {
    start_message();
    close_block();
    event("message_delta",
          json::serialize(json::object{
              {"type", "message_delta"},
              {"delta", json::object{{"stop_reason", stop_reason_of(finish_reason_.value_or("stop"))},
                                     {"stop_sequence", nullptr}}},
              {"usage", message_usage_of(usage_.value_or(TokenCounts{}))}}));
    event("message_stop", R"({"type":"message_stop"})");
}

// Only the error event is written: an open block gets no stop event, and there is no
// message_delta.
void MessagesStream::end_broken(std::string_view message) {
    event("error", json::serialize(json::object{
                       {"type", "error"}, {"error", json::object{{"type", "api_error"}, {"message", message}}}}));
}

}  // namespace tovarlen::translate
