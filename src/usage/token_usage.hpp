#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "usage/token_counts.hpp"
#include <string_view>

namespace tovarlen {

// The counts at "usage"/"prompt_tokens", "usage"/"completion_tokens" and
// "usage"/"prompt_tokens_details"/"cached_tokens", each present only when it is a JSON integer that
// fits 64 unsigned bits, and the answer's top-level "model" when it is a string.
struct TokenUsage {
    std::optional<std::uint64_t> prompt;
    std::optional<std::uint64_t> completion;
    std::optional<std::uint64_t> cached;
    std::optional<std::string> model;

    // As counts of a chat answer: a missing count is 0.
    TokenCounts counts() const noexcept { return {prompt.value_or(0), completion.value_or(0), cached.value_or(0), 0}; }
};

// No value when `json` is not one well-formed JSON value.
std::optional<TokenUsage> read_token_usage(std::string_view json);

}  // namespace tovarlen
