#include "translate/stream_translator.hpp"

#include <utility>

namespace tovarlen::translate {

std::string StreamTranslator::feed(std::string_view chat_bytes) {
    reader_.feed(chat_bytes);
    return take_events();
}

std::string StreamTranslator::finish() {
    end_whole_once();
    return take_events();
}

std::string StreamTranslator::fail(std::string_view message) {
    if (ended_) {
        return {};  // the answer was whole before the break
    }
    ended_ = true;
    end_broken(message);
    return take_events();
}

void StreamTranslator::on_chunk(ChatChunk chunk) {
    if (ended_) {
        return;  // what a back end sends after its end is no part of the answer
    }
    on_content(chunk);
    if (chunk.finish_reason) {
        finish_reason_ = std::move(chunk.finish_reason);
    }
    if (chunk.usage) {
        usage_ = chunk.usage;
    }
}

void StreamTranslator::on_done() {
    end_whole_once();
}

void StreamTranslator::end_whole_once() {
    if (!ended_) {
        ended_ = true;
        end_whole();
    }
}

std::string StreamTranslator::take_events() {
    return std::exchange(out_, std::string());
}

}  // namespace tovarlen::translate
