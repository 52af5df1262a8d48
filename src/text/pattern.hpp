#pragma once

#include <string_view>

namespace tovarlen {

// Whether `text` matches `pattern`, in which "*" stands for any run of characters (none included)
// and every other byte for itself. Aliases and prices name their models this way.
bool matches_pattern(std::string_view pattern, std::string_view text) noexcept;

}  // namespace tovarlen
