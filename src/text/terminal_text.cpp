#include "text/terminal_text.hpp"

#include "text/utf8.hpp"

namespace tovarlen {
namespace {

void append_hex(std::string& out, unsigned char byte) {
    constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xf];
}

}  // namespace

std::string terminal_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char byte = *p;
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7f || byte == '\\') {
                append_hex(out, byte);
            } else {
                out += static_cast<char>(byte);
            }
            ++p;
            continue;
        }
        std::size_t length = 1;
        const bool valid = check_utf8_sequence(p, end, length) == Utf8Check::Valid;
        // U+0080 to U+009F are C1 controls (CSI among them): 0xC2 0x80 to 0xC2 0x9F.
        const bool c1_control = valid && length == 2 && byte == 0xc2 && p[1] <= 0x9f;
        if (valid && !c1_control) {
            out.append(reinterpret_cast<const char*>(p), length);
        } else {
            for (std::size_t i = 0; i < length; ++i) {
                append_hex(out, p[i]);
            }
        }
        p += length;
    }
    return out;
}

std::string terminal_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        out += terminal_text(text.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        out += '\n';
        text.remove_prefix(end + 1);
    }
    return out;
}

std::size_t terminal_width(std::string_view text) noexcept {
    std::size_t width = 0;
    for (const char c : text) {
        width += (static_cast<unsigned char>(c) & 0xc0) != 0x80 ? 1 : 0;
    }
    return width;
}

}  // namespace tovarlen
