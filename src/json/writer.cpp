/*
 * Builds compact JSON by appending to a caller's string. Writer holds one flag for whether the
 * next key or element needs a comma: opening a container or writing a key clears it, finishing a
 * value or closing a container sets it, so no stack of levels is kept. Strings pass through
 * append_string, which copies plain runs whole and escapes the bytes between them; floats pass
 * through append_f32. Nesting is not checked: callers must pair begin and end calls and follow
 * each key with one value.
 */
#include "json/writer.hpp"

#include "json/shortest_decimal.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tovarlen::json {
namespace {

#ifdef __SSE2__
// The bytes of a block that must be escaped, as a bit mask.
int escapes_in(__m128i block) noexcept {
    // The unsigned minimum equals the byte only up to 0x1F: 0x20 becomes 0x1F and no longer
    // matches. Bytes from 0x80 up, as in UTF-8 sequences, are compared as unsigned and so pass.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8(0x1F)), block);
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))), control);
    return _mm_movemask_epi8(special);
}
#endif

bool needs_escape(char c) noexcept {
    auto byte = static_cast<unsigned char>(c);
    return byte == '"' || byte == '\\' || byte < 0x20;
}

// Whether a word holds a byte that must be escaped. Each test is exact for "any byte of the word"
// (a borrow can only flag bytes above one that matched).
bool word_needs_escape(std::uint64_t word) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHighBits = 0x8080808080808080;
    const auto has_zero_byte = [](std::uint64_t w) { return (w - kOnes) & ~w & kHighBits; };
    // Subtracting 0x20 sets the high bit of a smaller byte (0x1F becomes 0xFF), while ~word drops
    // bytes that had it set already, so 0x80 and above are not taken for control characters.
    const std::uint64_t control = (word - kOnes * 0x20) & ~word & kHighBits;
    return (control | has_zero_byte(word ^ (kOnes * '"')) | has_zero_byte(word ^ (kOnes * '\\'))) != 0;
}

std::uint64_t load_word(const char* p) noexcept {
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Fills only the low four bytes of the result; the zeros above would count as control characters,
// so the caller must put text there before testing the word.
std::uint64_t load_half_word(const char* p) noexcept {
    std::uint32_t half = 0;
    std::memcpy(&half, p, sizeof half);
    return half;
}

// Whether a text of fewer than 16 bytes (most names and short values) needs no escaping, read as
// one or two overlapping words instead of byte by byte.
bool short_text_is_plain(std::string_view text) noexcept {
    const char* const p = text.data();
    const std::size_t n = text.size();
    if (n >= 8) {
        // For 11 bytes the two words cover bytes 0 to 7 and 3 to 10, so neither reads outside the
        // text.
        return !word_needs_escape(load_word(p)) && !word_needs_escape(load_word(p + n - 8));
    }
    if (n >= 4) {
        return !word_needs_escape(load_half_word(p) | load_half_word(p + n - 4) << 32);
    }
    return std::none_of(p, p + n, needs_escape);
}

const char* find_next_escape(const char* p, const char* end) noexcept {
#ifdef __SSE2__
    const char* const begin = p;
    while (end - p >= 16) {
        if (const int mask = escapes_in(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))) {
            // Bit 0 stands for the lowest address, so the trailing zeros give the offset of the
            // first hit; __builtin_ctz needs the non-zero mask tested above.
            return p + __builtin_ctz(static_cast<unsigned>(mask));
        }
        p += 16;
    }
    if (p != end && end - begin >= 16) {
        // The last block of the text, overlapping what was checked, in place of a byte loop.
        const char* const last = end - 16;
        // With 20 bytes, p is at 16 and last at 4, so the shift by 12 keeps bits 12 to 15, which
        // are bytes 16 to 19.
        const auto unchecked = ~0u << static_cast<unsigned>(p - last);
        const auto mask = static_cast<unsigned>(escapes_in(_mm_loadu_si128(reinterpret_cast<const __m128i*>(last)))) &
                          unchecked;
        return mask != 0 ? last + __builtin_ctz(mask) : end;
    }
#endif
    while (p < end && !needs_escape(*p)) {
        ++p;
    }
    return p;
}

void append_escape(std::string& out, char c) {
    switch (c) {
        case '"': out.append("\\\""); return;
        case '\\': out.append("\\\\"); return;
        case '\b': out.append("\\b"); return;
        case '\f': out.append("\\f"); return;
        case '\n': out.append("\\n"); return;
        case '\r': out.append("\\r"); return;
        case '\t': out.append("\\t"); return;
        default: break;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    auto byte = static_cast<unsigned char>(c);
    const char escaped[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
    out.append(escaped, sizeof escaped);
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);  // grows once, unless escapes follow
    out.push_back('"');
    if (text.size() < 16 && short_text_is_plain(text)) {
        out.append(text);
        out.push_back('"');
        return;
    }
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const char* special = find_next_escape(p, end);
        out.append(p, static_cast<std::size_t>(special - p));
        if (special == end) {
            break;
        }
        append_escape(out, *special);
        p = special + 1;
    }
    out.push_back('"');
}

void append_f32(std::string& out, float value) {
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    if (value == 0) {
        out.append(std::signbit(value) ? "-0.0" : "0.0");
        return;
    }
    const ShortestDecimal decimal = shortest_decimal(value);
    if (decimal.negative) {
        out.push_back('-');
    }
    const std::string& digits = decimal.digits;
    const int exponent = decimal.exponent;
    const int length = static_cast<int>(digits.size());
    // For 1.5 the digits are "15" and the exponent is 0, so k is -1 and point is 1; for 1.5e20
    // they are 19 and 21.
    const int k = exponent - (length - 1);  // value = digits * 10^k
    const int point = length + k;           // digits before the decimal point
    if (k >= 0 && point <= 13) {
        out.append(digits).append(static_cast<std::size_t>(k), '0').append(".0");
    } else if (point > 0 && point <= 13) {
        out.append(digits, 0, static_cast<std::size_t>(point)).push_back('.');
        out.append(digits, static_cast<std::size_t>(point));
    } else if (point > -6 && point <= 0) {
        // 1e-6 has point -5 and becomes 0.000001; 1e-7 has point -6 and takes the exponent form
        // below.
        out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.append(std::to_string(point - 1));
    }
}

void Writer::before_value() {
    if (needs_comma_) {
        out_.push_back(',');
    }
}

void Writer::begin_object() {
    before_value();
    out_.push_back('{');
    needs_comma_ = false;
}

void Writer::end_object() {
    out_.push_back('}');
    // The closed object is itself a finished value of its parent, so a sibling after it needs a
    // comma.
    needs_comma_ = true;
}

void Writer::begin_array() {
    before_value();
    out_.push_back('[');
    needs_comma_ = false;
}

void Writer::end_array() {
    out_.push_back(']');
    needs_comma_ = true;
}

void Writer::key(std::string_view name) {
    before_value();
    append_string(out_, name);
    out_.push_back(':');
    needs_comma_ = false;
}

void Writer::string(std::string_view text) {
    before_value();
    append_string(out_, text);
    needs_comma_ = true;
}

void Writer::boolean(bool value) {
    raw(value ? "true" : "false");
}

void Writer::null() {
    raw("null");
}

void Writer::integer(std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    raw(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

void Writer::f32(float value) {
    before_value();
    append_f32(out_, value);
    needs_comma_ = true;
}

// The text is neither checked nor escaped, so it must be exactly one complete JSON value.
void Writer::raw(std::string_view json) {
    before_value();
    out_.append(json);
    needs_comma_ = true;
}

}  // namespace tovarlen::json
