#pragma once

#include <cstddef>
#include <string_view>

namespace tovarlen {

enum class Utf8Check { Valid, Invalid, Truncated };

// Checks one multi-byte UTF-8 sequence starting at `p` (a byte of 0x80 or more): no overlong forms,
// no surrogates, nothing past U+10FFFF. Sets `length` when valid.
Utf8Check check_utf8_sequence(const unsigned char* p, const unsigned char* end, std::size_t& length) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace tovarlen
