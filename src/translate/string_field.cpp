/*
 * Decodes a JSON string value into UTF-8 while its text comes in arbitrary pieces. feed takes each
 * byte through a state machine: past the first key, to the opening quote of its value, then
 * through the value and its escapes up to the closing quote. What has to last between calls lives
 * in the members, so a piece may end inside an escape, and pieces must come in order, with one
 * object per JSON text. Nothing resets the state, so after the closing quote feed returns empty
 * strings.
 */
#include "translate/string_field.hpp"

#include "text/ascii.hpp"

namespace tovarlen::translate {

// Turns one code point or UTF-16 unit into UTF-8. A high surrogate writes nothing and waits in
// high_surrogate_ for its low half, which may come in a later piece.
void StringField::append_code_point(std::string& out, std::uint32_t code_point) {
    if (code_point >= 0xD800 && code_point <= 0xDBFF) {
        high_surrogate_ = code_point;
        return;
    }
    if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
        if (high_surrogate_ == 0) {
            code_point = 0xFFFD;
        } else {
            // D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the base of 0x10000
            // puts a pair above the range of single units.
            code_point = 0x10000 + ((high_surrogate_ - 0xD800) << 10) + (code_point - 0xDC00);
        }
    } else if (high_surrogate_ != 0) {
        append_code_point(out, 0xFFFD);  // a high surrogate without its pair
    }
    high_surrogate_ = 0;
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        // U+20AC takes three bytes: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C, which is E2 82 AC.
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

std::string StringField::feed(std::string_view piece) {
    std::string out;
    for (const char c : piece) {
        switch (state_) {
            case State::BeforeKey:
                if (c == '"') {
                    state_ = State::Key;
                }
                break;
            case State::Key:
                state_ = c == '\\' ? State::KeyEscape : c == '"' ? State::AfterKey : State::Key;
                break;
            case State::KeyEscape:
                state_ = State::Key;
                break;
            case State::AfterKey:
                if (c == '"') {
                    state_ = State::InValue;
                }
                break;
            case State::InValue:
                if (c == '\\') {
                    state_ = State::Escape;
                } else if (c == '"') {
                    state_ = State::Done;
                } else {
                    if (high_surrogate_ != 0) {
                        append_code_point(out, 0xFFFD);
                        high_surrogate_ = 0;
                    }
                    out += c;
                }
                break;
            case State::Escape:
                // Set first so that an escape of one character returns to the value; only u
                // overrides it below.
                state_ = State::InValue;
                switch (c) {
                    case 'n': append_code_point(out, '\n'); break;
                    case 't': append_code_point(out, '\t'); break;
                    case 'r': append_code_point(out, '\r'); break;
                    case 'b': append_code_point(out, '\b'); break;
                    case 'f': append_code_point(out, '\f'); break;
                    case 'u':
                        state_ = State::Unicode;
                        unicode_ = 0;
                        unicode_digits_ = 0;
                        break;
                    default: append_code_point(out, static_cast<unsigned char>(c)); break;
                }
                break;
            case State::Unicode: {
                const int digit = hex_digit_value(c);
                // A character that is no hex digit counts as 0, so an escape takes four characters
                // whatever they are.
                unicode_ = (unicode_ << 4) | static_cast<std::uint32_t>(digit < 0 ? 0 : digit);
                if (++unicode_digits_ == 4) {
                    state_ = State::InValue;
                    append_code_point(out, unicode_);
                }
                break;
            }
            case State::Done:
                break;
        }
    }
    return out;
}

}  // namespace tovarlen::translate
