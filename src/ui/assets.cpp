/*
 * Finds a built-in asset by exact path, searching linearly and returning a pointer into the table
 * itself, or null.
 */
#include "ui/assets.hpp"

#include <algorithm>

namespace tovarlen::ui {

const Asset* find_asset(std::string_view path) {
    const std::span<const Asset> all = assets();
    const auto found = std::find_if(all.begin(), all.end(), [&](const Asset& asset) { return asset.path == path; });
    return found == all.end() ? nullptr : &*found;
}

}  // namespace tovarlen::ui
