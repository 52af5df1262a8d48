#pragma once

#include <string>
#include <string_view>

namespace tovarlen::translate {

// A chat-completions stream turned into an agent's protocol as it arrives.
class StreamTranslator {
public:
    virtual ~StreamTranslator() = default;
    // The events the next bytes of the chat stream make (possibly none).
    virtual std::string feed(std::string_view chat_bytes) = 0;
    // The chat stream ended: the events that close the answer (once).
    virtual std::string finish() = 0;
    // The chat stream broke: the protocol's error event.
    virtual std::string fail(std::string_view message) = 0;
    // Whether that event ends the answer as the protocol means (Responses' response.failed), or
    // the answer must still end abnormally after it (Messages' error event).
    virtual bool failure_is_an_end() const noexcept = 0;
};

}  // namespace tovarlen::translate
