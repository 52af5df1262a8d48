#pragma once

#include <cstdint>

namespace tovarlen {

// Tokens a back end reported for one answer, or part of one.
struct TokenCounts {
    std::uint64_t input = 0;        // every prompt token, cached ones included
    std::uint64_t output = 0;
    std::uint64_t cache_read = 0;   // prompt tokens read from the back end's cache (part of input)
    std::uint64_t cache_write = 0;  // prompt tokens written to its cache (part of input)

    TokenCounts& operator+=(const TokenCounts& other) noexcept {
        input += other.input;
        output += other.output;
        cache_read += other.cache_read;
        cache_write += other.cache_write;
        return *this;
    }
    bool operator==(const TokenCounts&) const = default;
};

}  // namespace tovarlen
