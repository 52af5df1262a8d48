#pragma once

// Which models may answer a request, in order: the one it names (after its alias), then the models
// of the first `fallbacks` entry whose pattern matches that one. Each is routed as a request that
// named it would be.

#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace tovarlen {

// The candidates for `model`; it comes first, and no model comes twice.
std::vector<std::string> candidate_models(const std::vector<FallbackConfig>& fallbacks, std::string_view model);

}  // namespace tovarlen
