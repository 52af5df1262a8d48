/*
 * Gives roles their JSON names and reads the text out of a message's content, which may be a
 * string, a list of parts or neither. The three content methods share one view of the text: text
 * parts joined by line feeds, other parts skipped.
 */
#include <array>

#include "types/chat.hpp"

namespace tovarlen {

std::string_view role_name(MessageRole role) noexcept {
    // Indexed by the enumerator's value, so the names must keep the order of `MessageRole`.
    static constexpr std::array<std::string_view, 5> kNames = {"system", "user", "assistant", "tool", "developer"};
    return kNames[static_cast<std::size_t>(role)];
}

std::string MessageContent::text_content() const {
    if (const auto* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    const auto* parts = std::get_if<std::vector<ContentPart>>(&value);
    if (parts == nullptr) {
        return {};
    }
    std::string joined;
    bool first = true;
    for (const ContentPart& part : *parts) {
        if (const auto* text = std::get_if<TextPart>(&part)) {
            // A flag and not `joined.empty()`, because an empty first text still earns a line feed
            // after it.
            if (!first) {
                joined.push_back('\n');
            }
            joined.append(text->text);
            first = false;
        }
    }
    return joined;
}

std::size_t MessageContent::text_length() const {
    if (const auto* text = std::get_if<std::string>(&value)) {
        return text->size();
    }
    const auto* parts = std::get_if<std::vector<ContentPart>>(&value);
    if (parts == nullptr) {
        return 0;
    }
    std::size_t length = 0;
    std::size_t texts = 0;
    for (const ContentPart& part : *parts) {
        if (const auto* text = std::get_if<TextPart>(&part)) {
            length += text->text.size();
            ++texts;
        }
    }
    // Must match `text_content().size()`: texts of 2, 0 and 1 bytes give 3 + 3 - 1 = 5. With no
    // texts the subtraction would wrap around, hence the test.
    return texts == 0 ? 0 : length + texts - 1;  // one line feed between neighbours
}

bool MessageContent::contains(std::string_view needle) const {
    // The string form is searched in place; only the list form needs its text joined.
    if (const auto* text = std::get_if<std::string>(&value)) {
        return text->find(needle) != std::string::npos;
    }
    return text_content().find(needle) != std::string::npos;
}

}  // namespace tovarlen
