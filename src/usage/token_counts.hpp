#pragma once

#include <cstdint>

namespace tovarlen {

// Tokens a back end reported for one answer, or part of one.
struct TokenCounts {
    std::uint64_t input = 0;   // every prompt token
    std::uint64_t output = 0;

    TokenCounts& operator+=(const TokenCounts& other) noexcept {
        input += other.input;
        output += other.output;
        return *this;
    }
    bool operator==(const TokenCounts&) const = default;
};

}  // namespace tovarlen
