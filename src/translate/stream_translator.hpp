#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "translate/chat_stream.hpp"
#include "usage/token_counts.hpp"

namespace tovarlen::translate {

// A chat-completions stream turned into an agent's protocol as it arrives. This part reads the
// chat stream, gathers the events for the caller, keeps the finish reason and usage for the
// answer's end, and ends the answer once, whole or broken; each protocol writes its own events.
//
// An answer is whole only when the chat stream said it ended (a finish reason, or "[DONE]") and
// the protocol's translator found nothing cut; one that cannot be read to its end (an event too
// long, more gathered than kMaxGathered) is ended there as broken.
class StreamTranslator : private ChatStreamReader::Sink {
public:
    // What a translator may hold for events it writes later (Responses' done events and its
    // response.completed, Messages' arguments that are no JSON object).
    static constexpr std::size_t kMaxGathered = 32 * 1024 * 1024;

    ~StreamTranslator() override = default;
    StreamTranslator(const StreamTranslator&) = delete;
    StreamTranslator& operator=(const StreamTranslator&) = delete;

    // The events the next bytes of the chat stream make (possibly none).
    std::string feed(std::string_view chat_bytes);
    // The chat stream ended: the events that close the answer (once), whole or, if it was not
    // (see unfinished()), broken.
    std::string finish();
    // The chat stream broke: the protocol's error event; nothing once the answer has ended.
    std::string fail(std::string_view message);
    // Why the answer could not end whole now, if it could not.
    std::optional<std::string> unfinished() const;
    // Why the translator ended the answer broken by itself, if it did: nothing more follows.
    const std::optional<std::string>& failure() const noexcept { return failure_; }
    // Whether that event ends the answer as the protocol means (Responses' response.failed), or
    // the answer must still end abnormally after it (Messages' error event).
    virtual bool failure_is_an_end() const noexcept = 0;

protected:
    StreamTranslator() : reader_(*this) {}

    // A chunk of the open answer: the protocol's events for its content.
    virtual void on_content(ChatChunk& chunk) = 0;
    // What of the answer's content is cut, if anything.
    virtual std::optional<std::string> cut_content() const { return std::nullopt; }
    // The events that end the answer whole, and those that end it broken.
    virtual void end_whole() = 0;
    virtual void end_broken(std::string_view message) = 0;
    // Ends the answer broken, for `why`.
    void give_up(std::string why);

    std::string out_;  // the events not yet taken
    std::optional<std::string> finish_reason_;
    std::optional<TokenCounts> usage_;

private:
    void on_chunk(ChatChunk chunk) override;
    void on_done() override;
    void on_unreadable(std::string_view why) override;
    void end_once();
    std::string take_events();

    ChatStreamReader reader_;
    bool said_end_ = false;  // a finish reason, or "[DONE]"
    bool ended_ = false;
    std::optional<std::string> failure_;
};

}  // namespace tovarlen::translate
