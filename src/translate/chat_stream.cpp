#include "translate/chat_stream.hpp"

#include <utility>

#include "json/reader.hpp"
#include "usage/token_usage.hpp"

namespace tovarlen::translate {
namespace {

std::optional<ChatChunk> read_chat_object(std::string_view json, std::string_view choice_part, bool* has_choice);

}  // namespace

void ChatStreamReader::on_data(std::string_view bytes) {
    if (data_.size() + bytes.size() > kMaxEventBytes) {
        too_long_ = true;
        return;
    }
    data_.append(bytes);
}

void ChatStreamReader::on_data_line_end() {
    data_ += '\n';
}

void ChatStreamReader::on_event_end() {
    if (std::exchange(too_long_, false)) {
        data_.clear();
        sink_.on_unreadable("an event of the chat stream is longer than " + std::to_string(kMaxEventBytes >> 20) +
                            " MiB");
        return;
    }
    std::string_view data = data_;
    while (!data.empty() && (data.back() == '\n' || data.back() == ' ')) {
        data.remove_suffix(1);
    }
    if (data == "[DONE]") {
        data_.clear();
        sink_.on_done();
        return;
    }
    std::optional<ChatChunk> chunk = read_chat_object(data, "delta", nullptr);
    data_.clear();
    if (chunk) {
        sink_.on_chunk(std::move(*chunk));
    }
}

namespace {

using tovarlen::json::ValueKind;
using Reader = tovarlen::json::Reader;

// Takes the value that stands next when it is not of `kind`; true when it is, to be read.
bool is_next(Reader& reader, ValueKind kind, bool& ok) {
    ValueKind next;
    ok = reader.peek(next);
    if (ok && next != kind) {
        ok = reader.skip_value();
        return false;
    }
    return ok;
}

bool read_text(Reader& reader, std::string& text) {
    bool ok = true;
    return is_next(reader, ValueKind::String, ok) ? reader.read_string(text) : ok;
}

// Calls on_element for each element of the array that stands next; any other value is taken.
template <class OnElement>
bool for_each_element_of_array(Reader& reader, OnElement&& on_element) {
    bool ok = true;
    return is_next(reader, ValueKind::Array, ok) ? tovarlen::json::for_each_element(reader, on_element) : ok;
}

// The members of the object that stands next; any other value is taken.
template <class OnMember>
bool for_each_member_of_object(Reader& reader, OnMember&& on_member) {
    bool ok = true;
    return is_next(reader, ValueKind::Object, ok) ? tovarlen::json::for_each_member(reader, on_member) : ok;
}

bool read_tool_call(Reader& reader, ToolCallPiece& piece) {
    return for_each_member_of_object(reader, [&](std::string_view key) {
        if (key == "index") {
            return tovarlen::json::read_optional_count(reader, piece.index);
        }
        if (key == "id") {
            return read_text(reader, piece.id);
        }
        if (key == "function") {
            return for_each_member_of_object(reader, [&](std::string_view field) {
                return field == "name"        ? read_text(reader, piece.name)
                       : field == "arguments" ? read_text(reader, piece.arguments)
                                              : reader.skip_value();
            });
        }
        return reader.skip_value();
    });
}

// A delta's or a message's text, reasoning ("reasoning_content", else "reasoning") and tool calls.
bool read_parts(Reader& reader, ChatChunk& chunk) {
    std::string reasoning;
    const bool ok = for_each_member_of_object(reader, [&](std::string_view key) {
        if (key == "content") {
            return read_text(reader, chunk.text);
        }
        if (key == "reasoning_content") {
            return read_text(reader, chunk.reasoning);
        }
        if (key == "reasoning") {
            return read_text(reader, reasoning);
        }
        if (key == "tool_calls") {
            return for_each_element_of_array(reader, [&] {
                chunk.tool_calls.emplace_back();
                return read_tool_call(reader, chunk.tool_calls.back());
            });
        }
        return reader.skip_value();
    });
    if (chunk.reasoning.empty()) {
        chunk.reasoning = std::move(reasoning);
    }
    return ok;
}

// The first choice: its finish reason and its `part` ("delta" or "message"); the others are taken.
// `has_choice`, when given, tells whether a first choice that is an object stood there.
bool read_choices(Reader& reader, ChatChunk& chunk, std::string_view part, bool* has_choice) {
    bool first = true;
    return for_each_element_of_array(reader, [&] {
        if (!std::exchange(first, false)) {
            return reader.skip_value();
        }
        ValueKind kind;
        if (has_choice != nullptr && reader.peek(kind)) {
            *has_choice = kind == ValueKind::Object;
        }
        return for_each_member_of_object(reader, [&](std::string_view key) {
            if (key == "finish_reason") {
                return tovarlen::json::read_optional_string(reader, chunk.finish_reason);
            }
            return key == part ? read_parts(reader, chunk) : reader.skip_value();
        });
    });
}

std::optional<ChatChunk> read_chat_object(std::string_view json, std::string_view choice_part, bool* has_choice) {
    // Read in one pass without building the document: a stream has a chunk every few words.
    Reader reader(json);
    ChatChunk chunk;
    bool has_usage = false;
    bool ok = true;
    if (!is_next(reader, ValueKind::Object, ok)) {
        return std::nullopt;
    }
    ok = tovarlen::json::for_each_member(reader, [&](std::string_view key) {
        if (key == "id") {
            return read_text(reader, chunk.id);
        }
        if (key == "model") {
            return read_text(reader, chunk.model);
        }
        if (key == "choices") {
            return read_choices(reader, chunk, choice_part, has_choice);
        }
        has_usage = has_usage || key == "usage";
        return reader.skip_value();
    });
    if (!ok || !reader.finish()) {
        return std::nullopt;
    }
    if (has_usage) {
        if (auto usage = read_token_usage(json); usage && (usage->prompt || usage->completion)) {
            chunk.usage = usage->counts();
        }
    }
    return chunk;
}

}  // namespace

Expected<ChatChunk, std::string> read_chat_answer(std::string_view body) {
    bool has_choice = false;
    std::optional<ChatChunk> answer = read_chat_object(body, "message", &has_choice);
    if (!answer) {
        return Unexpected{std::string("it is not one JSON object")};
    }
    if (!has_choice) {
        return Unexpected{std::string("it holds no choice")};
    }
    return std::move(*answer);
}

}  // namespace tovarlen::translate
