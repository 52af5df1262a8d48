/*
 * Turns an intent into its upper-case name and matches configured entries against that name.
 */
#include "intent/intent.hpp"

#include <array>

#include "text/ascii.hpp"

namespace tovarlen {

std::string_view intent_name(Intent intent) noexcept {
    // Order must follow the Intent enumerators, since the value is the index.
    static constexpr std::array<std::string_view, 9> kNames = {
        "SHELL", "SIMPLE_CODE", "DEBUG", "ARCHITECTURE", "EXPLORATION", "REVIEW", "META", "VISION", "UNKNOWN"};
    return kNames[static_cast<std::size_t>(intent)];
}

bool names_intent(std::string_view entry, Intent intent) noexcept {
    return equals_ignoring_ascii_case(entry, intent_name(intent));
}

}  // namespace tovarlen
