#pragma once

// The string value of the first field of a JSON object, decoded as the object's text arrives in
// pieces split anywhere: how a custom tool's free text, which the chat back end writes as the
// arguments {"input": "..."}, is handed on as it comes.

#include <cstdint>
#include <string>
#include <string_view>

namespace tovarlen::translate {

class StringField {
public:
    // The decoded text the next piece adds.
    std::string feed(std::string_view piece);
    // Whether the string has ended.
    bool done() const noexcept { return state_ == State::Done; }

private:
    enum class State { BeforeKey, Key, KeyEscape, AfterKey, InValue, Escape, Unicode, Done };

    void append_code_point(std::string& out, std::uint32_t code_point);

    State state_ = State::BeforeKey;
    std::uint32_t unicode_ = 0;
    int unicode_digits_ = 0;
    std::uint32_t high_surrogate_ = 0;
};

}  // namespace tovarlen::translate
