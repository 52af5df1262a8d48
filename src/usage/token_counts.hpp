#pragma once

#include <cstdint>
#include <limits>

namespace tovarlen {

// Counts of tokens, requests and pico-dollars never wrap: a sum past 2^64 - 1 stays there.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Tokens a back end reported for one answer, or part of one.
struct TokenCounts {
    std::uint64_t input = 0;        // every prompt token, cached ones included
    std::uint64_t output = 0;
    std::uint64_t cache_read = 0;   // prompt tokens read from the back end's cache (part of input)
    std::uint64_t cache_write = 0;  // prompt tokens written to its cache (part of input)

    TokenCounts& operator+=(const TokenCounts& other) noexcept {
        input = saturating_add(input, other.input);
        output = saturating_add(output, other.output);
        cache_read = saturating_add(cache_read, other.cache_read);
        cache_write = saturating_add(cache_write, other.cache_write);
        return *this;
    }
    bool operator==(const TokenCounts&) const = default;
};

}  // namespace tovarlen
