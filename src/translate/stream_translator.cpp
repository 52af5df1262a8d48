/*
 * Drives one answer from chat bytes to protocol events: the reader's callbacks run the protocol's
 * overrides, and feed(), finish() and fail() each hand over what out_ has gathered. ended_ lets a
 * single ending through, whichever cause comes first.
 */
#include "translate/stream_translator.hpp"

#include <utility>

namespace tovarlen::translate {

std::string StreamTranslator::feed(std::string_view chat_bytes) {
    reader_.feed(chat_bytes);
    return take_events();
}

std::string StreamTranslator::finish() {
    end_once();
    return take_events();
}

std::string StreamTranslator::fail(std::string_view message) {
    if (ended_) {
        return {};  // the answer had ended before the break
    }
    // Set before end_broken(), so a give_up() from inside it does nothing. failure_ stays unset,
    // as this break was reported by the caller.
    ended_ = true;
    end_broken(message);
    return take_events();
}

std::optional<std::string> StreamTranslator::unfinished() const {
    // Comes first because a chunk whose on_content() gave up can still set said_end_.
    if (failure_) {
        return failure_;
    }
    if (!said_end_) {
        return std::string("the back end's chat stream ended before its answer did");
    }
    return cut_content();
}

void StreamTranslator::give_up(std::string why) {
    if (ended_) {
        return;
    }
    failure_ = std::move(why);
    ended_ = true;
    end_broken(*failure_);
}

void StreamTranslator::on_chunk(ChatChunk chunk) {
    if (ended_) {
        return;  // what a back end sends after its end is no part of the answer
    }
    on_content(chunk);
    // A finish reason does not close the answer: usage may come in a later chunk, so the end waits
    // for "[DONE]" or finish().
    if (chunk.finish_reason) {
        said_end_ = true;
        finish_reason_ = std::move(chunk.finish_reason);
    }
    if (chunk.usage) {
        usage_ = chunk.usage;
    }
}

void StreamTranslator::on_done() {
    said_end_ = true;
    end_once();
}

void StreamTranslator::on_unreadable(std::string_view why) {
    give_up(std::string(why));
}

void StreamTranslator::end_once() {
    if (ended_) {
        return;
    }
    if (std::optional<std::string> why = unfinished()) {
        give_up(std::move(*why));
        return;
    }
    ended_ = true;
    end_whole();
}

std::string StreamTranslator::take_events() {
    return std::exchange(out_, std::string());
}

}  // namespace tovarlen::translate
