#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "decide/decision.hpp"

namespace tovarlen {

// The model the first alias whose pattern matches `model` names, if any.
std::optional<std::string_view> aliased_model(const std::vector<AliasConfig>& aliases, std::string_view model);

// "Alias: <asked> -> <model>", the line that precedes an aliased request's other lines.
LogLine alias_line(std::string_view asked, std::string_view model);

}  // namespace tovarlen
