#include "text/utf8.hpp"

namespace tovarlen {

Utf8Check check_utf8_sequence(const unsigned char* p, const unsigned char* end, std::size_t& length) noexcept {
    const unsigned char lead = p[0];
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    std::size_t needed = 0;
    length = 1;
    if (lead < 0xC2) {
        return Utf8Check::Invalid;
    } else if (lead < 0xE0) {
        needed = 2;
    } else if (lead < 0xF0) {
        needed = 3;
        if (lead == 0xE0) {
            second_low = 0xA0;
        } else if (lead == 0xED) {
            second_high = 0x9F;
        }
    } else if (lead < 0xF5) {
        needed = 4;
        if (lead == 0xF0) {
            second_low = 0x90;
        } else if (lead == 0xF4) {
            second_high = 0x8F;
        }
    } else {
        return Utf8Check::Invalid;
    }
    for (std::size_t i = 1; i < needed; ++i) {
        length = i;
        if (p + i >= end) {
            return Utf8Check::Truncated;
        }
        const unsigned char low = i == 1 ? second_low : 0x80;
        const unsigned char high = i == 1 ? second_high : 0xBF;
        if (p[i] < low || p[i] > high) {
            return Utf8Check::Invalid;
        }
    }
    length = needed;
    return Utf8Check::Valid;
}

bool is_valid_utf8(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        std::size_t length = 0;
        if (check_utf8_sequence(p, end, length) != Utf8Check::Valid) {
            return false;
        }
        p += length;
    }
    return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        if (*p < 0x80) {
            out.push_back(static_cast<char>(*p++));
            continue;
        }
        std::size_t length = 1;
        if (check_utf8_sequence(p, end, length) == Utf8Check::Valid) {
            out.append(reinterpret_cast<const char*>(p), length);
        } else {
            out.append("\xEF\xBF\xBD");  // U+FFFD for the longest invalid start of a sequence
        }
        p += length;
    }
    return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept {
    if (text.size() <= max_bytes) {
        return text;
    }
    std::size_t end = max_bytes;
    // Back over continuation bytes to the start of the sequence that the cut would split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

}  // namespace tovarlen
