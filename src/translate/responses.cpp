/*
 * Carries stateless Responses requests to the chat format and answers back. responses_to_chat
 * lists the tools first, which fills a ToolNames with the chat name of each function, and uses it
 * for earlier calls and the tool choice. The same table goes back to the caller, so
 * chat_to_response or ResponsesStream can restore the tools' own names and namespaces. The stream
 * has one output item open at a time and gathers its text, because closing it repeats the whole
 * text in done events; closed items collect in output_ for the final response.
 */
#include "translate/responses.hpp"

#include <boost/json.hpp>
#include <chrono>

#include "text/sse_event.hpp"
#include "translate/json_values.hpp"

namespace tovarlen::translate {
namespace {

namespace json = boost::json;

// The fields of a Responses request this translation reads; every other is dropped and listed.
constexpr std::string_view kResponsesFields[] = {
    "model", "instructions", "input",  "tools", "tool_choice", "parallel_tool_calls", "max_output_tokens",
    "temperature", "top_p", "reasoning", "text", "stream", "store", "previous_response_id", "user"};

// Tool types that run at the provider, which a chat back end cannot run.
constexpr std::string_view kHostedTools[] = {"web_search",      "web_search_preview", "file_search",
                                             "code_interpreter", "image_generation",   "computer_use_preview",
                                             "mcp",              "local_shell"};

template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view name) {
    // The array is taken by reference, so its length is part of the type and the same search
    // serves both lists above.
    return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// The string "true" or the number 1 does not count, nor does a missing key.
bool is_true(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value != nullptr && value->is_bool() && value->as_bool();
}

// A message's content as chat content: its text, or its parts when it holds images.
json::value content_of(const json::value& content) {
    if (content.is_string()) {
        return content;
    }
    // Text and parts are gathered side by side, because only the end of the loop tells which is
    // wanted. Texts "a" and "b" alone give one string with a blank line between; with an image
    // among them the parts go out, in their order.
    json::array parts;
    std::string text;
    bool images = false;
    if (const json::array* items = content.if_array()) {
        for (const json::object& part : objects_in(*items)) {
            const std::string type = string_at(part, "type");
            if (type == "input_text" || type == "output_text" || type == "text") {
                text += (text.empty() ? "" : "\n\n") + string_at(part, "text");
                parts.push_back(json::object{{"type", "text"}, {"text", string_at(part, "text")}});
            } else if (type == "input_image") {
                std::string url = string_at(part, "image_url");
                // An image without a URL string is left out and does not count as an image, so the
                // content can still become a plain string.
                if (!url.empty()) {
                    images = true;
                    parts.push_back(json::object{{"type", "image_url"}, {"image_url", json::object{{"url", url}}}});
                }
            }
        }
    }
    return images ? json::value(std::move(parts)) : json::value(json::string(text));
}

// A tool call's output as a tool message's text.
std::string output_of(const json::value* output) {
    if (output == nullptr) {
        return "";
    }
    if (output->is_string()) {
        return std::string(output->as_string());
    }
    // Text items are joined into a string. If images are among them, content_of gives an array,
    // and the whole output is then sent as its JSON text, so that the tool message stays a string.
    const json::value content = content_of(*output);
    return content.is_string() ? std::string(content.as_string()) : json::serialize(*output);
}

// The chat name of a call the client sent back: its tool's, by namespace and name.
std::string chat_name_of(const ToolNames& tools, const json::object& item, bool custom) {
    const std::string name = string_at(item, "name");
    const std::string space = string_at(item, "namespace");
    // Namespace "git" and name "log" try "git__log" first and then "log"; without a namespace both
    // candidates are the plain name. The kind must match too, so a function is not taken for a
    // custom tool of the same name.
    for (const std::string& candidate : {space.empty() ? name : space + "__" + name, name}) {
        if (const ToolNames::Tool* tool = tools.find(candidate); tool != nullptr && tool->custom == custom) {
            return tool->chat_name;
        }
    }
    // A tool this request does not list: its name as a chat back end takes one.
    return ToolNames().add(space.empty() ? std::nullopt : std::optional(space), name, custom);
}

// The assistant message that the calls after it join: the last one, when no other came since.
json::object& assistant_for_calls(json::array& messages) {
    // An assistant text, call c1, call c2 and their two outputs become one assistant message with
    // two tool_calls and then two tool messages. Separate assistant messages would put c2 between
    // c1 and its result, where a chat back end does not accept it.
    if (messages.empty() || string_at(messages.back().as_object(), "role") != "assistant") {
        messages.push_back(json::object{{"role", "assistant"}, {"content", nullptr}});
    }
    // The reference points into messages and holds only until the next push_back there; add_call
    // uses it at once.
    return messages.back().as_object();
}

void add_call(json::array& messages, std::string call_id, std::string name, std::string arguments) {
    json::object& assistant = assistant_for_calls(messages);
    // The first call creates the array and later ones append to it, so a text message and the
    // calls after it share one entry.
    if (!assistant.contains("tool_calls")) {
        assistant["tool_calls"] = json::array{};
    }
    assistant["tool_calls"].as_array().push_back(
        json::object{{"id", std::move(call_id)},
                     {"type", "function"},
                     {"function", json::object{{"name", std::move(name)}, {"arguments", std::move(arguments)}}}});
}

json::object function_of(const std::string& chat_name, const json::object& tool) {
    json::object function{{"name", chat_name}};
    if (const json::value* description = tool.if_contains("description"); description != nullptr) {
        function["description"] = *description;
    }
    const json::object* parameters = object_at(tool, "parameters");
    // Parameters that are missing or no object become the plain object type, so the function still
    // states a schema.
    function["parameters"] = parameters != nullptr ? json::value(*parameters) : json::value(json::object{{"type", "object"}});
    // Sent only when the tool says true or false; otherwise the back end's default applies.
    if (const json::value* strict = tool.if_contains("strict"); strict != nullptr && strict->is_bool()) {
        function["strict"] = *strict;
    }
    return json::object{{"type", "function"}, {"function", std::move(function)}};
}

// A custom tool as a function of one string parameter, "input".
json::object custom_function_of(const std::string& chat_name, const json::object& tool) {
    std::string description = string_at(tool, "description");
    // A chat function has no place for a grammar, so it is put into words in the description. The
    // model is told of it, but the schema still accepts any string.
    if (const json::object* format = object_at(tool, "format"); format != nullptr && string_at(*format, "type") == "grammar") {
        description += (description.empty() ? "" : "\n\n") + std::string("The input follows this ") +
                       string_at(*format, "syntax") + " grammar:\n" + string_at(*format, "definition");
    }
    json::object parameters{
        {"type", "object"},
        {"properties", json::object{{"input", json::object{{"type", "string"}, {"description", "The tool's input, as free text"}}}}},
        {"required", json::array{"input"}},
        {"additionalProperties", false}};
    return json::object{{"type", "function"},
                        {"function", json::object{{"name", chat_name}, {"description", description}, {"parameters", parameters}}}};
}

// Here the input count keeps the cached tokens in it, and they are only repeated in the details:
// input 1000, cached 800 and output 50 give input_tokens 1000, cached_tokens 800 and total_tokens
// 1050. Reasoning tokens are reported as 0 in any case.
json::object response_usage_of(const TokenCounts& usage) {
    return json::object{{"input_tokens", usage.input},
                        {"input_tokens_details", json::object{{"cached_tokens", usage.cache_read}}},
                        {"output_tokens", usage.output},
                        {"output_tokens_details", json::object{{"reasoning_tokens", 0}}},
                        {"total_tokens", saturating_add(usage.input, usage.output)}};
}

// The two reasons here must stay the same as in set_incomplete_details, or a response would be
// incomplete without saying why. An empty reason, "stop" and "tool_calls" all count as completed.
std::string_view status_of(std::string_view finish_reason) {
    return finish_reason == "length" || finish_reason == "content_filter" ? "incomplete" : "completed";
}

// Adds nothing for other reasons, so callers can use it on any response without testing the status
// first.
void set_incomplete_details(json::object& response, std::string_view finish_reason) {
    if (finish_reason == "length") {
        response["incomplete_details"] = json::object{{"reason", "max_output_tokens"}};
    } else if (finish_reason == "content_filter") {
        response["incomplete_details"] = json::object{{"reason", "content_filter"}};
    }
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A finished tool call as an output item: a function_call, or a custom tool's call with its text.
json::object call_item(const ToolNames& tools, std::string_view item_id, std::string call_id, std::string_view chat_name,
                       std::string arguments) {
    const ToolNames::Tool* tool = tools.find(chat_name);
    if (tool != nullptr && tool->custom) {
        // The arguments are the JSON object custom_function_of asked for; {"input":"ls"} becomes
        // the text ls.
        StringField input;
        std::string text = input.feed(arguments);
        return json::object{{"type", "custom_tool_call"}, {"id", "ctc_" + std::string(item_id)}, {"status", "completed"},
                            {"call_id", std::move(call_id)}, {"name", tool->name}, {"input", std::move(text)}};
    }
    json::object item{{"type", "function_call"},     {"id", "fc_" + std::string(item_id)}, {"status", "completed"},
                      {"call_id", std::move(call_id)}, {"name", tool != nullptr ? tool->name : std::string(chat_name)},
                      {"arguments", std::move(arguments)}};
    // The namespace goes in a field of its own, beside the tool's own name, which is how
    // chat_name_of reads it when the client sends the call back.
    if (tool != nullptr && tool->space) {
        item["namespace"] = *tool->space;
    }
    return item;
}

// The agent's tools as chat functions, named so that their calls can be named back.
json::array functions_of_listed_tools(const json::object& in, ToolNames& tools, TranslatedRequest& translated) {
    json::array functions;
    const json::array* listed_tools = array_at(in, "tools");
    if (listed_tools == nullptr) {
        return functions;
    }
    for (const json::object& tool : objects_in(*listed_tools)) {
        const std::string type = string_at(tool, "type");
        if (type == "function") {
            // tools.add records the tool and returns the name for the back end, so each function
            // sent has an entry to be named back by.
            functions.push_back(function_of(tools.add(std::nullopt, string_at(tool, "name"), false), tool));
        } else if (type == "namespace") {
            const std::string space = string_at(tool, "name");
            if (const json::array* inner = array_at(tool, "tools")) {
                // A namespace has no chat counterpart, so its tools are laid out flat among the
                // others. What sits inside one is taken as a function without a look at its type.
                for (const json::object& function : objects_in(*inner)) {
                    functions.push_back(function_of(tools.add(space, string_at(function, "name"), false), function));
                }
            }
        } else if (type == "custom") {
            functions.push_back(custom_function_of(tools.add(std::nullopt, string_at(tool, "name"), true), tool));
        } else if (listed(kHostedTools, type)) {
            // Hosted tools are reported apart from the dropped ones, so the caller can tell a tool
            // that runs at the provider from a type not known here.
            translated.hosted.push_back(type);
        } else {
            translated.dropped.push_back("tool of type " + type);
        }
    }
    return functions;
}

// One input item as the chat messages it stands for.
void add_input_item(json::array& messages, const json::object& item, const ToolNames& tools,
                    TranslatedRequest& translated) {
    std::string type = string_at(item, "type");
    // A message may be given without a type; its role gives it away. An item with neither goes to
    // the dropped list below.
    if (type.empty() && item.contains("role")) {
        type = "message";
    }
    if (type == "message") {
        std::string role = string_at(item, "role");
        // "developer" becomes "system" and a missing role becomes "user"; other roles pass
        // unchanged.
        role = role == "developer" ? "system" : role.empty() ? "user" : role;
        const json::value* content = item.if_contains("content");
        messages.push_back(json::object{{"role", role}, {"content", content != nullptr ? content_of(*content) : ""}});
    } else if (type == "function_call") {
        add_call(messages, string_at(item, "call_id"), chat_name_of(tools, item, false), string_at(item, "arguments"));
    } else if (type == "custom_tool_call") {
        // The client sends free text, but the back end knows this tool as a function, so the text
        // ls goes back as {"input":"ls"}, in line with the parameters it was offered.
        add_call(messages, string_at(item, "call_id"), chat_name_of(tools, item, true),
                 json::serialize(json::object{{"input", string_at(item, "input")}}));
    } else if (type == "function_call_output" || type == "custom_tool_call_output") {
        messages.push_back(json::object{
            {"role", "tool"}, {"tool_call_id", string_at(item, "call_id")}, {"content", output_of(item.if_contains("output"))}});
    } else if (type != "reasoning") {
        translated.dropped.push_back("input item of type " + type);
    }
}

// The instructions, then the input: a string, or items.
json::array turns_of_input(const json::object& in, const ToolNames& tools, TranslatedRequest& translated) {
    json::array messages;
    if (std::string instructions = string_at(in, "instructions"); !instructions.empty()) {
        messages.push_back(json::object{{"role", "system"}, {"content", std::move(instructions)}});
    }
    // A plain string is one user message. Input that is neither a string nor an array adds
    // nothing, and only the instructions remain.
    if (const json::value* input = in.if_contains("input"); input != nullptr && input->is_string()) {
        messages.push_back(json::object{{"role", "user"}, {"content", *input}});
    } else if (const json::array* items = array_at(in, "input")) {
        for (const json::object& item : objects_in(*items)) {
            add_input_item(messages, item, tools, translated);
        }
    }
    return messages;
}

// tool_choice and parallel_tool_calls, with the functions they speak of.
void add_tool_choice(json::object& out, const json::object& in, const ToolNames& tools) {
    if (const json::value* choice = in.if_contains("tool_choice"); choice != nullptr) {
        if (choice->is_string()) {
            // The words pass as they are. An object is translated only if it names a function or a
            // custom tool; for another type no tool_choice is written.
            out["tool_choice"] = *choice;
        } else if (const json::object* named = choice->if_object(); named != nullptr) {
            const std::string type = string_at(*named, "type");
            if (type == "function" || type == "custom") {
                // Custom tools are functions to the back end, so both kinds are written as
                // "function", under the chat name they were listed with.
                out["tool_choice"] = json::object{
                    {"type", "function"}, {"function", json::object{{"name", chat_name_of(tools, *named, type == "custom")}}}};
            }
        }
    }
    if (const json::value* parallel = in.if_contains("parallel_tool_calls"); parallel != nullptr && parallel->is_bool()) {
        out["parallel_tool_calls"] = *parallel;
    }
}

// text.format as response_format.
void add_response_format(json::object& out, const json::object& in) {
    const json::object* text = object_at(in, "text");
    const json::object* format = text != nullptr ? object_at(*text, "format") : nullptr;
    if (format == nullptr) {
        return;
    }
    const std::string type = string_at(*format, "type");
    if (type == "json_schema") {
        json::object schema{{"name", string_at(*format, "name")}};
        if (const json::value* body_schema = format->if_contains("schema")) {
            schema["schema"] = *body_schema;
        }
        if (const json::value* strict = format->if_contains("strict"); strict != nullptr && strict->is_bool()) {
            schema["strict"] = *strict;
        }
        out["response_format"] = json::object{{"type", "json_schema"}, {"json_schema", std::move(schema)}};
    } else if (type == "json_object") {
        out["response_format"] = json::object{{"type", "json_object"}};
    }
}

// The sampling, length, reasoning, user and stream fields.
void add_responses_settings(json::object& out, const json::object& in, ReasoningEffort effort, TranslatedRequest& translated) {
    // Only the name changes, from max_output_tokens to max_tokens. A value that is no number, null
    // included, sets no limit.
    if (const json::value* limit = in.if_contains("max_output_tokens"); limit != nullptr && limit->is_number()) {
        out["max_tokens"] = *limit;
    }
    for (const std::string_view key : {"temperature", "top_p"}) {
        if (const json::value* value = in.if_contains(key); value != nullptr && value->is_number()) {
            out[key] = *value;
        }
    }
    // The effort is passed on word for word, with no mapping to a fixed set, and only if the
    // caller allows it. The flag records that the body carries one.
    if (const json::object* reasoning = object_at(in, "reasoning"); reasoning != nullptr && effort == ReasoningEffort::Sent) {
        if (std::string asked = string_at(*reasoning, "effort"); !asked.empty()) {
            out["reasoning_effort"] = std::move(asked);
            translated.reasoning_effort = true;
        }
    }
    add_response_format(out, in);
    if (std::string user = string_at(in, "user"); !user.empty()) {
        out["user"] = std::move(user);
    }
    if (is_true(in, "stream")) {
        out["stream"] = true;
        // Asks for the token counts in the stream, which end_whole puts into the final response.
        out["stream_options"] = json::object{{"include_usage", true}};
    }
}

}  // namespace

Expected<TranslatedRequest, std::string> responses_to_chat(std::string_view body, std::string_view model,
                                                           ReasoningEffort effort) {
    boost::system::error_code error;
    // The agent's request is read once and let go of whole: its values are taken from an arena.
    json::monotonic_resource arena;
    json::value parsed = json::parse(body, error, json::storage_ptr(&arena));
    if (error || !parsed.is_object()) {
        return Unexpected{std::string("The request body is not a JSON object")};
    }
    const json::object& in = parsed.as_object();
    // A chat back end keeps no earlier responses, so a request that leans on stored ones is turned
    // away before any work is done. A null previous_response_id counts as none.
    const json::value* previous = in.if_contains("previous_response_id");
    if (is_true(in, "store") || (previous != nullptr && !previous->is_null())) {
        return Unexpected{std::string(
            "Only stateless requests can be translated for this model's back end, which speaks only chat "
            "completions: send \"store\": false and no previous_response_id")};
    }
    TranslatedRequest translated;
    // Shared, because the table outlives this call: the caller needs it when the answer comes, and
    // a stream keeps it to its end.
    auto tools = std::make_shared<ToolNames>();
    json::object out{{"model", model}};
    // The tools must be read before the turns, since this fills the table in which add_input_item
    // looks up the names of earlier calls.
    json::array functions = functions_of_listed_tools(in, *tools, translated);
    out["messages"] = turns_of_input(in, *tools, translated);
    // The choice is added only along with functions; when all tools were hosted or dropped it
    // would name something the back end never got.
    if (!functions.empty()) {
        out["tools"] = std::move(functions);
        add_tool_choice(out, in, *tools);
    }
    add_responses_settings(out, in, effort, translated);
    // Lists the fields nothing above looked at. A field added to the translation has to be added
    // to kResponsesFields as well, or it will be reported here.
    for (const auto& field : in) {
        if (!listed(kResponsesFields, field.key())) {
            translated.dropped.push_back(std::string(field.key()));
        }
    }
    translated.body = json::serialize(out);
    translated.tool_names = std::move(tools);
    return translated;
}

Expected<std::string, std::string> chat_to_response(std::string_view chat_body, std::string_view model,
                                                    const ToolNames& tools) {
    auto read = read_chat_answer(chat_body);
    if (!read) {
        return Unexpected{std::move(read).error()};
    }
    const ChatChunk& answer = *read;
    // One base serves all ids of the answer: with "c1" they are resp_c1, rs_c1, msg_c1 and, for
    // the calls, fc_c1_0 or ctc_c1_1.
    const std::string id = answer.id.empty() ? "tovarlen" : answer.id;
    const std::string finish = answer.finish_reason.value_or("");
    json::array output;
    if (!answer.reasoning.empty()) {
        output.push_back(json::object{
            {"type", "reasoning"},
            {"id", "rs_" + id},
            {"summary", json::array{json::object{{"type", "summary_text"}, {"text", answer.reasoning}}}}});
    }
    if (!answer.text.empty()) {
        output.push_back(json::object{
            {"type", "message"}, {"id", "msg_" + id}, {"status", "completed"}, {"role", "assistant"},
            {"content", json::array{json::object{
                            {"type", "output_text"}, {"text", answer.text}, {"annotations", json::array{}}}}}});
    }
    CallIds ids;
    std::size_t n = 0;
    for (const ToolCallPiece& call : answer.tool_calls) {
        // The same n numbers the call for CallIds and then its item id, so it is raised only in
        // the next statement.
        const std::string call_id = ids.next(call.id, answer.id, n);
        output.push_back(call_item(tools, id + "_" + std::to_string(n++), call_id, call.name, call.arguments));
    }
    // The output is complete by now and moved in. The status and the details set below both follow
    // from finish, so they agree.
    json::object response{{"id", "resp_" + id},
                          {"object", "response"},
                          {"created_at", now_seconds()},
                          {"status", status_of(finish)},
                          {"model", answer.model.empty() ? std::string(model) : answer.model},
                          {"output", std::move(output)},
                          {"usage", response_usage_of(answer.usage.value_or(TokenCounts{}))}};
    set_incomplete_details(response, finish);
    return json::serialize(response);
}

// A null table is replaced by an empty one, so tools_ can be used without a check. Calls are then
// function calls under the names the back end gave.
ResponsesStream::ResponsesStream(std::string model, std::shared_ptr<const ToolNames> tools)
    : model_(std::move(model)), tools_(tools ? std::move(tools) : std::make_shared<const ToolNames>()) {}

// data is taken by value, so the type and the number can be added without touching the caller's
// object. sequence_ rises by one with each event, so events must pass through here to be numbered
// in the order they are written.
void ResponsesStream::event(std::string_view type, json::object data) {
    data["type"] = type;
    data["sequence_number"] = sequence_++;
    append_sse_event(out_, type, json::serialize(data));
}

// output_ holds closed items only, so an item still open is missing from the snapshot; close it
// first where it should appear.
json::object ResponsesStream::response_object(std::string_view status) const {
    return json::object{{"id", "resp_" + (id_.empty() ? std::string("tovarlen") : id_)},
                        {"object", "response"},
                        {"created_at", now_seconds()},
                        {"status", status},
                        {"model", model_},
                        {"output", output_}};
}

void ResponsesStream::start_response() {
    // Called from on_content and both endings, yet the two events go out once. The model they name
    // is settled from then on.
    if (started_) {
        return;
    }
    started_ = true;
    event("response.created", json::object{{"response", response_object("in_progress")}});
    event("response.in_progress", json::object{{"response", response_object("in_progress")}});
}

void ResponsesStream::open_item(Item kind, const ToolCallPiece* call) {
    // Has to run before anything below: it still reads the last item's id and text, and it raises
    // next_output_, from which the new id is made.
    close_item();
    item_ = kind;
    text_.clear();
    // The output index keeps ids apart within a stream: chat id "c1" at index 2 gives c1_2, which
    // gets its prefix by kind below.
    item_id_ = (id_.empty() ? std::string("tovarlen") : id_) + "_" + std::to_string(next_output_);
    json::object item;
    switch (kind) {
        case Item::Reasoning:
            item_id_ = "rs_" + item_id_;
            item = {{"type", "reasoning"}, {"id", item_id_}, {"summary", json::array{}}};
            break;
        case Item::Message:
            item_id_ = "msg_" + item_id_;
            item = {{"type", "message"}, {"id", item_id_}, {"status", "in_progress"}, {"role", "assistant"},
                    {"content", json::array{}}};
            break;
        case Item::FunctionCall:
        case Item::CustomCall: {
            // call must not be null for the two kinds of call. The back end's own index and id are
            // kept for continues_call, apart from call_id_, which is what the client sees.
            call_index_ = call->index;
            call_given_id_ = call->id;
            call_id_ = ids_.next(call->id, id_, calls_++);
            call_name_ = call->name;
            // Points into the table that tools_ shares in owning, so it stays valid for as long as
            // the item is open.
            tool_ = tools_->find(call->name);
            const bool custom = kind == Item::CustomCall;
            item_id_ = (custom ? "ctc_" : "fc_") + item_id_;
            const std::string name = tool_ != nullptr ? tool_->name : call->name;
            if (custom) {
                // A fresh reader for each call, so nothing left from the last call's arguments
                // gets into this one's text.
                custom_input_ = StringField();
                item = {{"type", "custom_tool_call"}, {"id", item_id_}, {"status", "in_progress"},
                        {"call_id", call_id_}, {"name", name}, {"input", ""}};
            } else {
                item = {{"type", "function_call"}, {"id", item_id_}, {"status", "in_progress"},
                        {"call_id", call_id_}, {"name", name}, {"arguments", ""}};
                if (tool_ != nullptr && tool_->space) {
                    item["namespace"] = *tool_->space;
                }
            }
            break;
        }
        case Item::None:
            return;
    }
    event("response.output_item.added", json::object{{"output_index", next_output_}, {"item", item}});
    // Reasoning and messages hold one part each, hence the fixed index 0, and it is announced
    // before any delta for it. Calls have no parts.
    if (kind == Item::Reasoning) {
        event("response.reasoning_summary_part.added",
              json::object{{"item_id", item_id_}, {"output_index", next_output_}, {"summary_index", 0},
                           {"part", json::object{{"type", "summary_text"}, {"text", ""}}}});
    } else if (kind == Item::Message) {
        event("response.content_part.added",
              json::object{{"item_id", item_id_}, {"output_index", next_output_}, {"content_index", 0},
                           {"part", json::object{{"type", "output_text"}, {"text", ""}, {"annotations", json::array{}}}}});
    }
}

void ResponsesStream::close_item() {
    const json::object at{{"item_id", item_id_}, {"output_index", next_output_}};
    json::object item;
    switch (item_) {
        case Item::None:
            // Nothing is open before the first item, so neither an event is written nor the index
            // raised.
            return;
        case Item::Reasoning: {
            json::object part{{"type", "summary_text"}, {"text", text_}};
            // One object serves both events: the first carries the bare text, the second the part
            // in its place, under the same item and index.
            json::object done = at;
            done["summary_index"] = 0;
            done["text"] = text_;
            event("response.reasoning_summary_text.done", done);
            done.erase("text");
            done["part"] = part;
            event("response.reasoning_summary_part.done", done);
            item = {{"type", "reasoning"}, {"id", item_id_}, {"summary", json::array{part}}};
            break;
        }
        case Item::Message: {
            json::object part{{"type", "output_text"}, {"text", text_}, {"annotations", json::array{}}};
            json::object done = at;
            done["content_index"] = 0;
            done["text"] = text_;
            event("response.output_text.done", done);
            done.erase("text");
            done["part"] = part;
            event("response.content_part.done", done);
            item = {{"type", "message"}, {"id", item_id_}, {"status", "completed"}, {"role", "assistant"},
                    {"content", json::array{part}}};
            break;
        }
        case Item::FunctionCall: {
            json::object done = at;
            done["arguments"] = text_;
            event("response.function_call_arguments.done", done);
            // call_item adds the prefix itself, so the three characters of "fc_" are cut off
            // first: fc_c1_2 goes in as c1_2 and comes out as the id the client already knows.
            item = call_item(*tools_, item_id_.substr(3), call_id_, call_name_, text_);
            break;
        }
        case Item::CustomCall: {
            json::object done = at;
            done["input"] = text_;
            event("response.custom_tool_call_input.done", done);
            // Built here and not by call_item, because text_ already is the text taken out of the
            // arguments and must not be read as JSON again. tool_ is set, since add_call_piece
            // picks this kind only for a tool it found.
            item = {{"type", "custom_tool_call"}, {"id", item_id_}, {"status", "completed"},
                    {"call_id", call_id_}, {"name", tool_->name}, {"input", text_}};
            break;
        }
    }
    event("response.output_item.done", json::object{{"output_index", next_output_}, {"item", item}});
    // Kept for the final response, which repeats all items. The index moves on only after the done
    // event has used it.
    output_.push_back(std::move(item));
    ++next_output_;
    item_ = Item::None;
    call_index_.reset();
    call_given_id_.clear();
    tool_ = nullptr;
}

void ResponsesStream::on_content(ChatChunk& chunk) {
    if (id_.empty()) {
        id_ = chunk.id;
    }
    // Once response.created has gone out, a chunk that names another model changes nothing.
    if (!chunk.model.empty() && !started_) {
        model_ = chunk.model;
    }
    start_response();
    if (!chunk.reasoning.empty()) {
        if (item_ != Item::Reasoning) {
            open_item(Item::Reasoning);
        }
        // Gathered before the delta is sent, so the text in the done events is exactly the deltas
        // joined. On a refusal the stream has already given up, and the rest of the chunk is
        // skipped.
        if (!gather(chunk.reasoning)) {
            return;
        }
        event("response.reasoning_summary_text.delta",
              json::object{{"item_id", item_id_}, {"output_index", next_output_}, {"summary_index", 0},
                           {"delta", chunk.reasoning}});
    }
    if (!chunk.text.empty()) {
        // Text after a call or after reasoning opens a new message item; text after text goes on
        // in the same one.
        if (item_ != Item::Message) {
            open_item(Item::Message);
        }
        if (!gather(chunk.text)) {
            return;
        }
        event("response.output_text.delta", json::object{{"item_id", item_id_}, {"output_index", next_output_},
                                                         {"content_index", 0}, {"delta", chunk.text}});
    }
    for (const ToolCallPiece& piece : chunk.tool_calls) {
        if (failure()) {
            return;  // given up: nothing follows its failure event
        }
        add_call_piece(piece);
    }
}

bool ResponsesStream::continues_call(const ToolCallPiece& piece) const {
    if (item_ != Item::FunctionCall && item_ != Item::CustomCall) {
        return false;
    }
    // When a piece has an index, its id is not looked at. Without one, an empty id or the same id
    // goes on with the open call, and another id begins a new one.
    if (piece.index) {
        return piece.index == call_index_;
    }
    return piece.id.empty() || piece.id == call_given_id_;  // a new id is a new call
}

void ResponsesStream::add_call_piece(const ToolCallPiece& piece) {
    if (!continues_call(piece)) {
        // The tool's kind is settled by the first piece, from its name; later pieces follow the
        // open item and need not carry the name.
        const ToolNames::Tool* tool = tools_->find(piece.name);
        open_item(tool != nullptr && tool->custom ? Item::CustomCall : Item::FunctionCall, &piece);
    }
    // Tested only after the item is open, so a call that never gets arguments still appears in the
    // output.
    if (piece.arguments.empty()) {
        return;
    }
    if (item_ == Item::CustomCall) {
        // Deltas of a custom tool carry its text, not the JSON around it. A piece such as {"in
        // holds none of that text yet, so it sends nothing.
        const std::string input = custom_input_.feed(piece.arguments);
        if (!input.empty() && gather(input)) {
            event("response.custom_tool_call_input.delta",
                  json::object{{"item_id", item_id_}, {"output_index", next_output_}, {"delta", input}});
        }
    } else if (gather(piece.arguments)) {
        event("response.function_call_arguments.delta",
              json::object{{"item_id", item_id_}, {"output_index", next_output_}, {"delta", piece.arguments}});
    }
}

bool ResponsesStream::gather(std::string_view text) {
    // gathered_ is not reset between items, so the limit covers the answer as a whole, all of
    // which stays in memory until the end. It is tested before appending, and reaching it exactly
    // is allowed.
    if (gathered_ + text.size() > kMaxGathered) {
        give_up("the answer is longer than the " + std::to_string(kMaxGathered >> 20) +
                " MiB gathered for its done events");
        return false;
    }
    gathered_ += text.size();
    text_ += text;
    return true;
}

void ResponsesStream::end_whole() {
    start_response();
    // Must come before response_object, which copies output_; otherwise the last item would be
    // missing from the final response.
    close_item();
    const std::string finish = finish_reason_.value_or("stop");
    json::object response = response_object(status_of(finish));
    response["usage"] = response_usage_of(usage_.value_or(TokenCounts{}));
    set_incomplete_details(response, finish);
    // The event name follows the status: a finish reason of "length" ends with
    // response.incomplete, a missing one is read as "stop" and ends with response.completed.
    event(status_of(finish) == "completed" ? "response.completed" : "response.incomplete",
          json::object{{"response", std::move(response)}});
}

void ResponsesStream::end_broken(std::string_view message) {
    // A failure before any content still gets its opening events first. The open item is not
    // closed, so the failed response lists only the items finished before it.
    start_response();
    json::object response = response_object("failed");
    response["error"] = json::object{{"code", "server_error"}, {"message", message}};
    event("response.failed", json::object{{"response", std::move(response)}});
}

}  // namespace tovarlen::translate
