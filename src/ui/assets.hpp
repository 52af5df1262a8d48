#pragma once

// The dashboard's page, script, style sheet and icon, built into the binary from src/ui/page/ so
// the page works offline and asks no other host for anything.

#include <span>
#include <string_view>

namespace tovarlen::ui {

struct Asset {
    std::string_view path;  // "/ui", "/ui/app.js", ...
    std::string_view content_type;
    std::string_view body;
};

// Every asset (the definition is generated at build time).
std::span<const Asset> assets();

// The asset served at `path`, or none.
const Asset* find_asset(std::string_view path);

}  // namespace tovarlen::ui
