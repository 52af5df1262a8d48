#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovarlen {

enum class Utf8Check { Valid, Invalid, Truncated };

// Checks one multi-byte UTF-8 sequence starting at `p` (a byte of 0x80 or more): no overlong forms,
// no surrogates, nothing past U+10FFFF. `length` is the sequence's length when valid, otherwise
// how many bytes form the longest invalid start (at least 1).
Utf8Check check_utf8_sequence(const unsigned char* p, const unsigned char* end, std::size_t& length) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;

// The text with each invalid sequence replaced by U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);

// The longest start of `text` of at most `max_bytes` that does not end inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept;

}  // namespace tovarlen
