#pragma once

#include <algorithm>
#include <string_view>

namespace tovarlen::logging {

// Level names and header names compare ignoring ASCII case only; these are not locale-aware.
constexpr char to_lower_ascii(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// `lower` must already be lower case.
constexpr bool equals_lower_ascii(std::string_view text, std::string_view lower) noexcept {
    return text.size() == lower.size() &&
           std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) { return to_lower_ascii(a) == b; });
}

}  // namespace tovarlen::logging
