/*
 * Looks up the alias for a requested model; the first match wins, so order matters. The view
 * returned points into the alias list, which must outlive it.
 */
#include "decide/aliases.hpp"

#include <fmt/format.h>

#include "text/pattern.hpp"

namespace tovarlen {

std::optional<std::string_view> aliased_model(const std::vector<AliasConfig>& aliases, std::string_view model) {
    for (const AliasConfig& alias : aliases) {
        if (matches_pattern(alias.match, model)) {
            return alias.model;
        }
    }
    return std::nullopt;
}

LogLine alias_line(std::string_view asked, std::string_view model) {
    return {logging::Level::Info, fmt::format(FMT_STRING("Alias: {} -> {}"), asked, model)};
}

}  // namespace tovarlen
