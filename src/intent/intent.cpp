#include "intent/intent.hpp"

#include <array>

namespace tovarlen {

std::string_view intent_name(Intent intent) noexcept {
    static constexpr std::array<std::string_view, 9> kNames = {
        "SHELL", "SIMPLE_CODE", "DEBUG", "ARCHITECTURE", "EXPLORATION", "REVIEW", "META", "VISION", "UNKNOWN"};
    return kNames[static_cast<std::size_t>(intent)];
}

bool names_intent(std::string_view entry, Intent intent) noexcept {
    const std::string_view name = intent_name(intent);
    if (entry.size() != name.size()) {
        return false;
    }
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (fold(entry[i]) != fold(name[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace tovarlen
