#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovarlen {

// A plain decimal number ("12", "0.075") with at most `decimals` decimals, as a whole number of
// its 10^-decimals parts ("0.075" with 6 decimals is 75000). No value for other text (signs,
// exponents, a point without digits after it) or a number past 2^64 - 1 parts.
std::optional<std::uint64_t> parse_fixed_point(std::string_view text, std::size_t decimals) noexcept;

}  // namespace tovarlen
