#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovarlen::json {

// Containers deeper than this are refused, so hostile input cannot exhaust the stack.
inline constexpr int kMaxDepth = 128;

enum class ValueKind { Null, Boolean, Number, String, Array, Object };

struct Number {
    enum class Kind { Unsigned, Negative, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t unsigned_value = 0;  // Kind::Unsigned
    std::int64_t negative_value = 0;   // Kind::Negative
    double float_value = 0;            // Kind::Float, and integers too wide for 64 bits

    double as_double() const noexcept;
};

// Input that is not well-formed JSON. `offset` is how many bytes the reader had taken when it
// found the fault, the offending byte included.
struct SyntaxError {
    std::string_view message;
    std::size_t offset = 0;
};

struct Position {
    std::size_t line = 1;    // from 1
    std::size_t column = 0;  // bytes taken on that line; 0 only before the first byte
};
Position position_at(std::string_view input, std::size_t offset) noexcept;

// A pull reader over a complete JSON text. Each call takes the next token(s) and returns false
// on a syntax error, which `error()` then describes; after that the reader must not be used.
// Strings are checked for valid UTF-8, escapes and surrogates; numbers for the JSON grammar.
class Reader {
public:
    explicit Reader(std::string_view input) noexcept : input_(input) {}

    std::string_view input() const noexcept { return input_; }
    std::size_t offset() const noexcept { return pos_; }
    int depth() const noexcept { return depth_; }
    const SyntaxError& error() const noexcept { return error_; }

    // Goes back to an earlier offset and depth, to read a value a second time.
    void rewind(std::size_t offset, int depth) noexcept;

    // Skips whitespace and tells what kind of value starts next, without taking it.
    bool peek(ValueKind& kind);

    // Each read_* takes the value that peek() has just announced.
    bool read_null();
    bool read_bool(bool& value);
    bool read_number(Number& value);
    // The decoded text; valid until the next call on this reader.
    bool read_string(std::string_view& value);
    bool read_string(std::string& value);

    bool begin_object();
    // Moves to the next member of the object begun last. Sets `end` after taking the closing
    // brace; otherwise yields the key (valid until the next call) and takes the colon.
    // `key_end` is the offset just after the key's closing quote.
    bool next_member(bool first, bool& end, std::string_view& key, std::size_t& key_end);

    bool begin_array();
    // Moves to the next element of the array begun last; sets `end` after taking the bracket.
    bool next_element(bool first, bool& end);

    // Takes one whole value, checking it.
    bool skip_value();
    // Takes one whole value and appends it to `out` without insignificant whitespace.
    bool copy_value(std::string& out);
    // After the top-level value: only whitespace may follow.
    bool finish();

private:
    template <class Sink>
    bool scan_string(Sink& sink);
    template <class Sink>
    bool advance_member(bool first, bool& end, std::size_t& key_end, Sink& sink);
    bool expect_literal(std::string_view rest);
    bool enter_container();
    bool skip_whitespace_until_token(std::string_view eof_message);
    bool fail(std::string_view message, std::size_t offset);
    bool fail_at_current(std::string_view message);
    bool fail_at_end(std::string_view message);

    std::string_view input_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    std::string scratch_;
    SyntaxError error_;
};

// Reads the object that starts next, calling on_member(key) for each member; the callback takes
// the member's value and returns false on a syntax error. The key is valid during the call.
template <class OnMember>
bool for_each_member(Reader& reader, OnMember&& on_member) {
    if (!reader.begin_object()) {
        return false;
    }
    for (bool first = true;; first = false) {
        bool end = false;
        std::string_view key;
        std::size_t key_end = 0;
        if (!reader.next_member(first, end, key, key_end)) {
            return false;
        }
        if (end) {
            return true;
        }
        if (!on_member(key)) {
            return false;
        }
    }
}

// Reads the array that starts next, calling on_element() for each element; the callback takes
// the element and returns false on a syntax error.
template <class OnElement>
bool for_each_element(Reader& reader, OnElement&& on_element) {
    if (!reader.begin_array()) {
        return false;
    }
    for (bool first = true;; first = false) {
        bool end = false;
        if (!reader.next_element(first, end)) {
            return false;
        }
        if (end) {
            return true;
        }
        if (!on_element()) {
            return false;
        }
    }
}

// Reads an unsigned integer that fits 64 bits, or takes whatever value stands there and yields none.
bool read_optional_count(Reader& reader, std::optional<std::uint64_t>& count);
// Reads a string, or takes whatever value stands there and yields none.
bool read_optional_string(Reader& reader, std::optional<std::string>& text);

}  // namespace tovarlen::json
