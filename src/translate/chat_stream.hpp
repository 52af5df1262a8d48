#pragma once

// A chat-completions event stream read back as what each chunk says: pieces of text, of reasoning
// and of tool calls, the finish reason, the usage, the end. The translators to the agents'
// protocols build their events from these. Fed piece by piece, split anywhere; it holds one event's
// data at a time, up to a bound.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/expected.hpp"
#include "usage/sse_event_reader.hpp"
#include "usage/token_counts.hpp"

namespace tovarlen::translate {

struct ToolCallPiece {
    std::optional<std::uint64_t> index;  // which call of the answer; none when not a count
    std::string id;                      // on its first piece
    std::string name;                    // on its first piece
    std::string arguments;               // the next piece of its JSON arguments
};

// What one chunk of a chat stream says; a whole chat answer says the same of its first choice.
struct ChatChunk {
    std::string id;
    std::string model;
    std::string text;       // the next piece of the answer's text
    std::string reasoning;  // of its reasoning ("reasoning_content", or "reasoning")
    std::vector<ToolCallPiece> tool_calls;
    std::optional<std::string> finish_reason;
    std::optional<TokenCounts> usage;
};

// A whole chat answer, read as one chunk whose first choice's "message" stands for its "delta"; or
// why it cannot be read as one: not one JSON object, or no choice in it.
Expected<ChatChunk, std::string> read_chat_answer(std::string_view body);

class ChatStreamReader : private SseEventReader::Handler {
public:
    // An event's data past this cannot be read.
    static constexpr std::size_t kMaxEventBytes = 4 * 1024 * 1024;

    class Sink {
    public:
        virtual ~Sink() = default;
        virtual void on_chunk(ChatChunk chunk) = 0;
        // "data: [DONE]"
        virtual void on_done() = 0;
        // An event too long to be read: the answer cannot be read whole.
        virtual void on_unreadable(std::string_view why) = 0;
    };

    explicit ChatStreamReader(Sink& sink) : sink_(sink), events_(*this) {}

    void feed(std::string_view bytes) { events_.feed(bytes); }

private:
    void on_event_type(std::string_view) override {}
    void on_data(std::string_view bytes) override;
    void on_data_line_end() override;
    void on_event_end() override;

    Sink& sink_;
    SseEventReader events_;
    std::string data_;
    bool too_long_ = false;
};

}  // namespace tovarlen::translate
