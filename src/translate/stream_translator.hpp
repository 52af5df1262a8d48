#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "translate/chat_stream.hpp"
#include "usage/token_counts.hpp"

namespace tovarlen::translate {

// A chat-completions stream turned into an agent's protocol as it arrives. This part reads the
// chat stream, gathers the events for the caller, keeps the finish reason and usage for the
// answer's end, and ends the answer once, whole or broken; each protocol writes its own events.
class StreamTranslator : private ChatStreamReader::Sink {
public:
    ~StreamTranslator() override = default;
    StreamTranslator(const StreamTranslator&) = delete;
    StreamTranslator& operator=(const StreamTranslator&) = delete;

    // The events the next bytes of the chat stream make (possibly none).
    std::string feed(std::string_view chat_bytes);
    // The chat stream ended: the events that close the answer (once).
    std::string finish();
    // The chat stream broke: the protocol's error event; nothing once the answer has ended.
    std::string fail(std::string_view message);
    // Whether that event ends the answer as the protocol means (Responses' response.failed), or
    // the answer must still end abnormally after it (Messages' error event).
    virtual bool failure_is_an_end() const noexcept = 0;

protected:
    StreamTranslator() : reader_(*this) {}

    // A chunk of the open answer: the protocol's events for its content.
    virtual void on_content(ChatChunk& chunk) = 0;
    // The events that end the answer whole, and those that end it broken.
    virtual void end_whole() = 0;
    virtual void end_broken(std::string_view message) = 0;

    std::string out_;  // the events not yet taken
    std::optional<std::string> finish_reason_;
    std::optional<TokenCounts> usage_;

private:
    void on_chunk(ChatChunk chunk) override;
    void on_done() override;
    void end_whole_once();
    std::string take_events();

    ChatStreamReader reader_;
    bool ended_ = false;
};

}  // namespace tovarlen::translate
