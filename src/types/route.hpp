#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tovarlen {

// The path that answered a chat request, told to the client in "x-tovarlen-route" and counted
// under that name in "/metrics".
enum class Route { Local, Remote, Bypass, Fallback };

inline constexpr std::array<Route, 4> kRoutes = {Route::Local, Route::Remote, Route::Bypass, Route::Fallback};

constexpr std::string_view route_name(Route route) noexcept {
    constexpr std::array<std::string_view, 4> kNames = {"local", "remote", "bypass", "fallback"};
    return kNames[static_cast<std::size_t>(route)];
}

}  // namespace tovarlen
