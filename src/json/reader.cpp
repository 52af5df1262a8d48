/*
 * Reads JSON text in one forward pass, checking the grammar as it goes and building no tree. A
 * single position and a nesting depth carry the state between calls: peek() looks at the first
 * byte of a value, and the matching read or begin call then takes it without checking that byte
 * again. Strings go through one scanner that reports to a sink, so skipping a string and decoding
 * it share the same checks. A failure records a message and an offset and returns false, which
 * callers pass straight up.
 */
#include "json/reader.hpp"

#include "text/ascii.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tovarlen::json {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";

bool is_whitespace(char c) noexcept {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// A byte that ends a run of plain string bytes: quote, backslash, control or non-ASCII.
bool ends_plain_run(char c) noexcept {
    auto byte = static_cast<unsigned char>(c);
    return byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80;
}

// Returns the first byte that needs attention, or `end` if there is none. Blocks are loaded only
// while 16 bytes remain, so nothing past `end` is read; the byte loop handles the tail, and the
// whole input where SSE2 is absent.
const char* find_end_of_plain_run(const char* p, const char* end) noexcept {
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Signed comparison: bytes from 0x80 up are negative, so they count as special too.
        __m128i special = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
            _mm_cmplt_epi8(block, space));
        if (int mask = _mm_movemask_epi8(special)) {
            // The mask has one bit per byte, the first byte lowest, so the count of trailing zeros
            // is the distance to the first special byte: mask 0b1000 gives p + 3.
            return p + __builtin_ctz(static_cast<unsigned>(mask));
        }
        p += 16;
    }
#endif
    while (p < end && !ends_plain_run(*p)) {
        ++p;
    }
    return p;
}

// Picks the length by range, then spreads the bits over a lead byte and continuation bytes of six
// bits each: U+20AC becomes E2 82 AC. Surrogates are not rejected here; scan_string has to combine
// or refuse them first.
void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

// What a string scan hands its sink: runs of bytes as they stand in the input, and decoded
// escapes. This one keeps nothing: the scan only checks.
struct DiscardSink {
    void run(std::string_view) {}
    void escape(std::uint32_t) {}
};

// Yields a view of the input while the string has no escape, and copies only once one appears.
struct ViewSink {
    std::string& scratch;
    std::string_view first_run;
    bool copied = false;

    void run(std::string_view bytes) {
        if (copied) {
            scratch.append(bytes);
        } else {
            // Overwriting loses nothing: scan_string joins all plain bytes up to the next escape
            // into one run, so at most one run arrives before the first escape.
            first_run = bytes;
        }
    }
    void escape(std::uint32_t code_point) {
        if (!copied) {
            // The text before the first escape has to be copied ahead of the decoded character. If
            // the string opens with an escape, first_run is empty and this just empties the
            // scratch buffer.
            scratch.assign(first_run);
            copied = true;
        }
        append_utf8(scratch, code_point);
    }
    // Points into the input or into the scratch buffer, so in the second case the next decoded
    // string overwrites what the view shows.
    std::string_view result() const { return copied ? std::string_view(scratch) : first_run; }
};

}  // namespace

// Integers beyond 2^53 in magnitude may be rounded, as a double cannot hold each of them exactly.
double Number::as_double() const noexcept {
    switch (kind) {
        case Kind::Unsigned:
            return static_cast<double>(unsigned_value);
        case Kind::Negative:
            return static_cast<double>(negative_value);
        case Kind::Float:
            break;
    }
    return float_value;
}

Position position_at(std::string_view input, std::size_t offset) noexcept {
    offset = std::min(offset, input.size());
    std::string_view before = input.substr(0, offset);
    Position position;
    position.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    std::size_t last_newline = before.rfind('\n');
    position.column = last_newline == std::string_view::npos ? offset : offset - last_newline - 1;
    return position;
}

// Both values should come from the same moment: closing brackets decrement the depth, so a
// mismatched pair would shift the nesting limit for the rest of the input.
void Reader::rewind(std::size_t offset, int depth) noexcept {
    pos_ = offset;
    depth_ = depth;
}

// Returns false so that callers can write `return fail(...)`. Only a view of the message is
// stored, so the text must outlive the reader's error; the callers here pass literals.
bool Reader::fail(std::string_view message, std::size_t offset) {
    error_ = SyntaxError{message, offset};
    return false;
}

// The extra one counts the offending byte as taken, so this is for errors where pos_ still stands
// on that byte.
bool Reader::fail_at_current(std::string_view message) {
    return fail(message, pos_ + 1);
}

bool Reader::fail_at_end(std::string_view message) {
    return fail(message, input_.size());
}

// On true, pos_ is inside the input, which is why callers index input_[pos_] straight afterwards.
// The message is a parameter because the same end of input is described differently in a value, a
// list or an object.
bool Reader::skip_whitespace_until_token(std::string_view eof_message) {
    while (pos_ < input_.size() && is_whitespace(input_[pos_])) {
        ++pos_;
    }
    return pos_ < input_.size() || fail_at_end(eof_message);
}

// Decides by the first byte alone, so "nul" is announced as Null and refused only by read_null().
bool Reader::peek(ValueKind& kind) {
    if (!skip_whitespace_until_token(kEofValue)) {
        return false;
    }
    switch (input_[pos_]) {
        case 'n':
            kind = ValueKind::Null;
            return true;
        case 't':
        case 'f':
            kind = ValueKind::Boolean;
            return true;
        case '"':
            kind = ValueKind::String;
            return true;
        case '[':
            kind = ValueKind::Array;
            return true;
        case '{':
            kind = ValueKind::Object;
            return true;
        default:
            if (input_[pos_] == '-' || is_digit(input_[pos_])) {
                kind = ValueKind::Number;
                return true;
            }
            return fail_at_current("expected value");
    }
}

// Running out of input and meeting a wrong byte are different errors: "nul" reports the end of
// input, "nulx" reports "expected ident" at offset 4.
bool Reader::expect_literal(std::string_view rest) {
    for (char expected : rest) {
        if (pos_ >= input_.size()) {
            return fail_at_end(kEofValue);
        }
        if (input_[pos_] != expected) {
            return fail_at_current("expected ident");
        }
        ++pos_;
    }
    return true;
}

bool Reader::read_null() {
    ++pos_;
    return expect_literal("ull");
}

bool Reader::read_bool(bool& value) {
    // Relies on peek() having seen 't' or 'f'; any other first byte would be taken as the start of
    // "false".
    value = input_[pos_++] == 't';
    return expect_literal(value ? "rue" : "alse");
}

// Walks the literal by the JSON grammar while gathering its integer value, then picks the
// narrowest kind. Plain integers that fit 64 bits stay exact; a fraction, an exponent or an
// integer too wide sends the same characters through from_chars as a double.
bool Reader::read_number(Number& value) {
    const std::size_t start = pos_;
    const bool negative = input_[pos_] == '-';
    if (negative) {
        ++pos_;
    }
    auto at_end = [&] { return pos_ >= input_.size(); };
    auto take_digits = [&] {
        while (!at_end() && is_digit(input_[pos_])) {
            ++pos_;
        }
    };
    if (at_end()) {
        return fail_at_end(kEofValue);
    }

    std::uint64_t magnitude = 0;
    bool too_wide = false;
    // Where the first significant digit sits relative to the decimal point, for telling a
    // huge literal from a tiny one when it does not fit a double.
    long long scale = 0;
    // A leading zero must stand alone before any '.' or exponent: "0.5" passes, "01" is refused.
    // The scale stays 0, which the fraction branch uses to recognise a zero integer part.
    if (input_[pos_] == '0') {
        ++pos_;
        if (!at_end() && is_digit(input_[pos_])) {
            return fail_at_current(kInvalidNumber);
        }
    } else if (is_digit(input_[pos_])) {
        while (!at_end() && is_digit(input_[pos_])) {
            auto digit = static_cast<std::uint64_t>(input_[pos_] - '0');
            // Tests before multiplying, so the product cannot wrap. With magnitude
            // 1844674407370955161 a next digit 5 still fits and gives the largest 64-bit value,
            // while 6 does not. The flag is never cleared, and once it is set the magnitude no
            // longer counts, though the digits are still consumed and scaled.
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                too_wide = true;
            } else {
                magnitude = magnitude * 10 + digit;
            }
            ++scale;
            ++pos_;
        }
    } else {
        return fail_at_current(kInvalidNumber);
    }

    bool is_float = too_wide;
    if (!at_end() && input_[pos_] == '.') {
        ++pos_;
        if (at_end()) {
            return fail_at_end(kEofValue);
        }
        if (!is_digit(input_[pos_])) {
            return fail_at_current(kInvalidNumber);
        }
        // Zeros straight after the point push the first significant digit further right: "0.001"
        // ends with scale -2, "0.5" with 0. After a nonzero integer part they say nothing about
        // size and are left to take_digits().
        if (scale == 0) {
            while (!at_end() && input_[pos_] == '0') {
                --scale;
                ++pos_;
            }
        }
        take_digits();
        is_float = true;
    }
    if (!at_end() && (input_[pos_] == 'e' || input_[pos_] == 'E')) {
        ++pos_;
        bool negative_exponent = false;
        if (!at_end() && (input_[pos_] == '+' || input_[pos_] == '-')) {
            negative_exponent = input_[pos_] == '-';
            ++pos_;
        }
        if (at_end()) {
            return fail_at_end(kEofValue);
        }
        if (!is_digit(input_[pos_])) {
            return fail_at_current(kInvalidNumber);
        }
        long long exponent = 0;
        while (!at_end() && is_digit(input_[pos_])) {
            // The cap keeps a very long exponent from overflowing, yet stays far beyond what a
            // double can hold, so the sign of the scale normally still tells huge from tiny.
            exponent = std::min(exponent * 10 + (input_[pos_] - '0'), 1'000'000'000LL);
            ++pos_;
        }
        scale += negative_exponent ? -exponent : exponent;
        is_float = true;
    }

    if (!is_float) {
        if (!negative) {
            value.kind = Number::Kind::Unsigned;
            value.unsigned_value = magnitude;
            return true;
        }
        // The negative range reaches one further than the positive, so 2^63 is accepted here.
        // Subtracting in unsigned arithmetic avoids negating a value that has no positive signed
        // counterpart: 5 becomes 2^64 - 5, which converts to -5. "-0" yields Kind::Negative with
        // value 0; anything lower than the minimum falls through to Float.
        if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
            value.kind = Number::Kind::Negative;
            value.negative_value = static_cast<std::int64_t>(0 - magnitude);
            return true;
        }
    }
    value.kind = Number::Kind::Float;
    // The grammar has been checked already, so the slice from the sign to pos_ is a complete
    // number and the end pointer needs no look.
    auto [end, ec] = std::from_chars(input_.data() + start, input_.data() + pos_, value.float_value);
    if (ec == std::errc::result_out_of_range) {
        // from_chars reports overflow and underflow with the same code and leaves the value unset,
        // so the scale decides. "1e400" has scale 1 + 400 = 401 and is an error; "1e-400" has 1 -
        // 400 = -399 and becomes zero with its sign kept.
        if (scale > 0) {
            return fail("number out of range", pos_);
        }
        value.float_value = negative ? -0.0 : 0.0;
    }
    return true;
}

// Expects pos_ on the opening quote and leaves it just past the closing one. Each round hands the
// sink one run of plain bytes, if there is one, and then deals with the byte that stopped it: a
// quote ends the string, a backslash starts an escape, a control character is an error. The sink
// may therefore have received part of a string when this returns false.
template <class Sink>
bool Reader::scan_string(Sink& sink) {
    ++pos_;  // the opening quote
    const char* const begin = input_.data();
    const char* const end = begin + input_.size();
    while (true) {
        const std::size_t run_start = pos_;
        // Non-ASCII bytes stop the fast search only to be validated. A valid sequence is stepped
        // over and the search resumes within the same run, so text such as "né" reaches the sink
        // in one piece.
        while (true) {
            pos_ = static_cast<std::size_t>(find_end_of_plain_run(begin + pos_, end) - begin);
            if (pos_ >= input_.size() || static_cast<unsigned char>(input_[pos_]) < 0x80) {
                break;
            }
            std::size_t length = 0;
            auto check = check_utf8_sequence(reinterpret_cast<const unsigned char*>(begin + pos_),
                                             reinterpret_cast<const unsigned char*>(end), length);
            if (check == Utf8Check::Truncated) {
                return fail_at_end(kEofString);
            }
            if (check == Utf8Check::Invalid) {
                return fail_at_current("invalid unicode code point");
            }
            pos_ += length;
        }
        if (pos_ > run_start) {
            sink.run(input_.substr(run_start, pos_ - run_start));
        }
        if (pos_ >= input_.size()) {
            return fail_at_end(kEofString);
        }
        const char c = input_[pos_];
        if (c == '"') {
            ++pos_;
            return true;
        }
        // Non-ASCII bytes were dealt with in the loop above, so whatever is neither quote nor
        // backslash here is a control character.
        if (c != '\\') {
            return fail_at_current("control character (\\u0000-\\u001F) found while parsing a string");
        }

        ++pos_;
        if (pos_ >= input_.size()) {
            return fail_at_end(kEofString);
        }
        std::uint32_t decoded = 0;
        // The increment moves past the escape letter at once, so an unknown letter is already
        // counted and the default case passes pos_ rather than pos_ + 1.
        switch (input_[pos_++]) {
            case '"': decoded = '"'; break;
            case '\\': decoded = '\\'; break;
            case '/': decoded = '/'; break;
            case 'b': decoded = '\b'; break;
            case 'f': decoded = '\f'; break;
            case 'n': decoded = '\n'; break;
            case 'r': decoded = '\r'; break;
            case 't': decoded = '\t'; break;
            case 'u': {
                auto read_hex4 = [&](std::uint32_t& out) {
                    // pos_ is never beyond the input's size at this point, so the unsigned
                    // subtraction cannot wrap.
                    if (input_.size() - pos_ < 4) {
                        return fail_at_end(kEofString);
                    }
                    out = 0;
                    for (int i = 0; i < 4; ++i) {
                        int digit = hex_digit_value(input_[pos_ + i]);
                        if (digit < 0) {
                            // Reported after all four digits, whichever of them was wrong; pos_
                            // itself has not moved yet.
                            return fail(kInvalidEscape, pos_ + 4);
                        }
                        out = out * 16 + static_cast<std::uint32_t>(digit);
                    }
                    pos_ += 4;
                    return true;
                };
                if (!read_hex4(decoded)) {
                    return false;
                }
                if (decoded >= 0xDC00 && decoded <= 0xDFFF) {
                    return fail(kLoneSurrogate, pos_);
                }
                if (decoded >= 0xD800 && decoded <= 0xDBFF) {
                    for (char expected : {'\\', 'u'}) {
                        if (pos_ >= input_.size()) {
                            return fail_at_end(kEofString);
                        }
                        if (input_[pos_] != expected) {
                            return fail_at_current("unexpected end of hex escape");
                        }
                        ++pos_;
                    }
                    std::uint32_t trailing = 0;
                    if (!read_hex4(trailing)) {
                        return false;
                    }
                    if (trailing < 0xDC00 || trailing > 0xDFFF) {
                        return fail(kLoneSurrogate, pos_);
                    }
                    decoded = 0x10000 + ((decoded - 0xD800) << 10) + (trailing - 0xDC00);
                }
                break;
            }
            default:
                return fail(kInvalidEscape, pos_);
        }
        sink.escape(decoded);
    }
}

// Without escapes the result is a view of the input and nothing is copied. The scratch buffer is
// cleared, not replaced, so its capacity normally serves later strings.
bool Reader::read_string(std::string_view& value) {
    ViewSink sink{scratch_, {}};
    scratch_.clear();
    if (!scan_string(sink)) {
        return false;
    }
    value = sink.result();
    return true;
}

bool Reader::read_string(std::string& value) {
    // Decoding into the reused scratch buffer and copying once gives the value its exact size,
    // instead of growing it step by step through every escape.
    std::string_view decoded;
    if (!read_string(decoded)) {
        return false;
    }
    value.assign(decoded);
    return true;
}

// Checks before taking the bracket: 128 nested containers are accepted and the next one is
// refused. The bracket itself is not examined, so callers of begin_object() and begin_array() must
// know from peek() that it is the right one. next_member() and next_element() undo the increment
// when they take the closing bracket.
bool Reader::enter_container() {
    if (depth_ >= kMaxDepth) {
        return fail_at_current("recursion limit exceeded");
    }
    ++depth_;
    ++pos_;
    return true;
}

bool Reader::begin_object() {
    return enter_container();
}

bool Reader::begin_array() {
    return enter_container();
}

// Shared by next_member(), which wants the key, and skip_value(), which only checks it. `first`
// must be true for just the first call after begin_object(), since it waives the comma. The caller
// has to take the member's value before calling again.
template <class Sink>
bool Reader::advance_member(bool first, bool& end, std::size_t& key_end, Sink& sink) {
    if (!skip_whitespace_until_token(kEofObject)) {
        return false;
    }
    // Seen before any comma, a closing brace is valid both for an empty object and after a value.
    // Once a comma has been taken, the later check refuses it.
    if (input_[pos_] == '}') {
        ++pos_;
        --depth_;
        end = true;
        return true;
    }
    if (!first) {
        if (input_[pos_] != ',') {
            return fail_at_current("expected `,` or `}`");
        }
        ++pos_;
        if (!skip_whitespace_until_token(kEofValue)) {
            return false;
        }
        if (input_[pos_] == '}') {
            return fail_at_current("trailing comma");
        }
    }
    if (input_[pos_] != '"') {
        return fail_at_current("key must be a string");
    }
    if (!scan_string(sink)) {
        return false;
    }
    // Recorded before the whitespace and the colon are skipped, as pos_ moves on past both.
    key_end = pos_;
    if (!skip_whitespace_until_token(kEofObject)) {
        return false;
    }
    if (input_[pos_] != ':') {
        return fail_at_current("expected `:`");
    }
    ++pos_;
    end = false;
    return true;
}

bool Reader::next_member(bool first, bool& end, std::string_view& key, std::size_t& key_end) {
    ViewSink sink{scratch_, {}};
    scratch_.clear();
    if (!advance_member(first, end, key_end, sink)) {
        return false;
    }
    // After the closing brace there is no key, and the caller's `key` keeps its former value.
    if (!end) {
        key = sink.result();
    }
    return true;
}

// Stops on the first byte of the element without checking that it can start a value; the peek()
// that follows does that. As with members, the closing bracket is accepted only where no comma has
// just been taken.
bool Reader::next_element(bool first, bool& end) {
    if (!skip_whitespace_until_token(kEofList)) {
        return false;
    }
    if (input_[pos_] == ']') {
        ++pos_;
        --depth_;
        end = true;
        return true;
    }
    if (!first) {
        if (input_[pos_] != ',') {
            return fail_at_current("expected `,` or `]`");
        }
        ++pos_;
        if (!skip_whitespace_until_token(kEofValue)) {
            return false;
        }
        if (input_[pos_] == ']') {
            return fail_at_current("trailing comma");
        }
    }
    end = false;
    return true;
}

// Calls itself for nested values, with the recursion bounded by the depth check in
// enter_container(). Strings and keys go to a sink that discards them, so the scratch buffer is
// left as it was.
bool Reader::skip_value() {
    ValueKind kind;
    if (!peek(kind)) {
        return false;
    }
    DiscardSink sink;
    switch (kind) {
        case ValueKind::Null:
        case ValueKind::Boolean:
        case ValueKind::Number: {
            if (kind == ValueKind::Null) {
                return read_null();
            }
            if (kind == ValueKind::Boolean) {
                bool ignored;
                return read_bool(ignored);
            }
            Number ignored;
            return read_number(ignored);
        }
        case ValueKind::String:
            return scan_string(sink);
        case ValueKind::Array: {
            if (!begin_array()) {
                return false;
            }
            for (bool first = true;; first = false) {
                bool end = false;
                if (!next_element(first, end)) {
                    return false;
                }
                if (end) {
                    break;
                }
                if (!skip_value()) {
                    return false;
                }
            }
            return true;
        }
        case ValueKind::Object: {
            if (!begin_object()) {
                return false;
            }
            for (bool first = true;; first = false) {
                bool end = false;
                std::size_t key_end = 0;
                if (!advance_member(first, end, key_end, sink)) {
                    return false;
                }
                if (end) {
                    break;
                }
                if (!skip_value()) {
                    return false;
                }
            }
            return true;
        }
    }
    // Not reached for the kinds peek() yields, since each case above returns.
    return false;
}

bool Reader::copy_value(std::string& out) {
    // Checked first and copied after in runs between the blanks: one pass of small appends per
    // token would cost several times more.
    const std::size_t start = pos_;
    // `out` is touched only after the whole value has passed, so a syntax error leaves it
    // unchanged.
    if (!skip_value()) {
        return false;
    }
    const std::string_view value = input_.substr(start, pos_ - start);
    out.reserve(out.size() + value.size());
    // `run` marks the first byte not yet copied. For `{ "a" : 1 }` the pieces appended are `{`,
    // `"a"`, `:`, `1` and `}`. Adjacent blanks append empty pieces, and whitespace before the
    // value, which the slice includes, goes the same way.
    std::size_t run = 0;
    const char* const end = value.data() + value.size();
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '"') {
            // To the closing quote: the value is valid, so a backslash always escapes one byte.
            for (++i;; ++i) {
                i = static_cast<std::size_t>(find_end_of_plain_run(value.data() + i, end) - value.data());
                if (value[i] == '"') {
                    break;
                }
                // On a backslash this and the loop's own increment step over both bytes, so an
                // escaped quote does not end the string. On a non-ASCII byte only the loop's
                // increment applies. No bounds test is needed, because a checked string has its
                // closing quote.
                i += value[i] == '\\' ? 1 : 0;
            }
        } else if (is_whitespace(c)) {
            out.append(value.data() + run, i - run);
            run = i + 1;
        }
    }
    // The last run has no blank after it to trigger the copy.
    out.append(value.data() + run, value.size() - run);
    return true;
}

bool Reader::finish() {
    while (pos_ < input_.size() && is_whitespace(input_[pos_])) {
        ++pos_;
    }
    return pos_ == input_.size() || fail_at_current("trailing characters");
}

// False means a syntax error only. A value of the wrong sort is checked, taken and reported as
// true with no count: -5, 1.0, 1e3, "5" and integers beyond 64 bits all end that way.
bool read_optional_count(Reader& reader, std::optional<std::uint64_t>& count) {
    ValueKind kind;
    if (!reader.peek(kind)) {
        return false;
    }
    count.reset();
    if (kind != ValueKind::Number) {
        return reader.skip_value();
    }
    Number number;
    if (!reader.read_number(number)) {
        return false;
    }
    if (number.kind == Number::Kind::Unsigned) {
        count = number.unsigned_value;
    }
    return true;
}

bool read_optional_string(Reader& reader, std::optional<std::string>& text) {
    ValueKind kind;
    if (!reader.peek(kind)) {
        return false;
    }
    if (kind != ValueKind::String) {
        text.reset();
        return reader.skip_value();
    }
    // The optional is filled before reading, so after a syntax error it holds an empty string;
    // look at the return value first.
    return reader.read_string(text.emplace());
}

}  // namespace tovarlen::json
