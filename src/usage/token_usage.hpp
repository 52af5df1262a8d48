#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovarlen {

// The counts at "usage"/"prompt_tokens" and "usage"/"completion_tokens", each present only when it
// is a JSON integer that fits 64 unsigned bits.
struct TokenUsage {
    std::optional<std::uint64_t> prompt;
    std::optional<std::uint64_t> completion;
};

// No value when `json` is not one well-formed JSON value.
std::optional<TokenUsage> read_token_usage(std::string_view json);

}  // namespace tovarlen
