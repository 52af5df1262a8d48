#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovarlen::json {

// Appends `text` as a JSON string: quotes, with only the quote, the backslash and control
// characters escaped; every other byte passes as it is.
void append_string(std::string& out, std::string_view text);

// Appends the shortest decimal that reads back as the same 32-bit value; integral values keep
// ".0" and large or small magnitudes use an exponent ("1e-7", "1.5e20").
void append_f32(std::string& out, float value);

// Writes compact JSON into a string. The caller calls in document order; commas and colons are
// placed by the writer.
class Writer {
public:
    explicit Writer(std::string& out) noexcept : out_(out) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);

    void string(std::string_view text);
    void boolean(bool value);
    void null();
    void integer(std::uint64_t value);
    void f32(float value);
    // An already encoded JSON value, written as it is.
    void raw(std::string_view json);

private:
    void before_value();

    std::string& out_;
    bool needs_comma_ = false;
};

}  // namespace tovarlen::json
