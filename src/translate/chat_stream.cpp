#include "translate/chat_stream.hpp"

#include <boost/json.hpp>

#include "translate/json_values.hpp"

namespace tovarlen::translate {

namespace json = boost::json;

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
    std::string data = std::exchange(data_, std::string());
    if (std::exchange(too_long_, false)) {
        return;
    }
    while (!data.empty() && (data.back() == '\n' || data.back() == ' ')) {
        data.pop_back();
    }
    if (data == "[DONE]") {
        sink_.on_done();
        return;
    }
    boost::system::error_code error;
    const json::value parsed = json::parse(data, error);
    if (error || !parsed.is_object()) {
        return;
    }
    const json::object& object = parsed.as_object();
    ChatChunk chunk;
    chunk.id = string_at(object, "id");
    chunk.model = string_at(object, "model");
    if (const json::object* usage = object_at(object, "usage")) {
        chunk.usage = chat_usage_of(*usage);
    }
    if (const json::array* choices = array_at(object, "choices"); choices != nullptr && !choices->empty() &&
                                                                   (*choices)[0].is_object()) {
        const json::object& choice = (*choices)[0].as_object();
        if (const json::value* finish = choice.if_contains("finish_reason"); finish != nullptr && finish->is_string()) {
            chunk.finish_reason = std::string(finish->as_string());
        }
        if (const json::object* delta = object_at(choice, "delta")) {
            chunk.text = string_at(*delta, "content");
            chunk.reasoning = string_at(*delta, "reasoning_content");
            if (chunk.reasoning.empty()) {
                chunk.reasoning = string_at(*delta, "reasoning");
            }
            if (const json::array* calls = array_at(*delta, "tool_calls")) {
                for (const json::value& call : *calls) {
                    if (!call.is_object()) {
                        continue;
                    }
                    const json::object& c = call.as_object();
                    ToolCallPiece piece;
                    if (const json::value* index = c.if_contains("index"); index != nullptr && index->is_number()) {
                        piece.index = index->to_number<std::uint64_t>();
                    }
                    piece.id = string_at(c, "id");
                    if (const json::object* function = object_at(c, "function")) {
                        piece.name = string_at(*function, "name");
                        piece.arguments = string_at(*function, "arguments");
                    }
                    chunk.tool_calls.push_back(std::move(piece));
                }
            }
        }
    }
    sink_.on_chunk(std::move(chunk));
}

TokenCounts chat_usage_of(const json::object& usage) {
    TokenCounts counts;
    counts.input = count_at(usage, "prompt_tokens");
    counts.output = count_at(usage, "completion_tokens");
    if (const json::object* details = object_at(usage, "prompt_tokens_details")) {
        counts.cache_read = count_at(*details, "cached_tokens");
    }
    return counts;
}

}  // namespace tovarlen::translate
