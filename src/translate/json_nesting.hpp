#pragma once

// Whether JSON text fed in pieces has closed every object, array and string it opened: how a
// translator tells arguments that were cut from whole ones without holding them.

#include <cstdint>
#include <string_view>

namespace tovarlen::translate {

class JsonNesting {
public:
    void feed(std::string_view piece) noexcept;
    // Something was written, and everything it opened is closed.
    bool closed() const noexcept { return started_ && depth_ == 0 && !in_string_; }

private:
    std::uint64_t depth_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
    bool started_ = false;
};

}  // namespace tovarlen::translate
