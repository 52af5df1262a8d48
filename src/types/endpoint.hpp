#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "types/route.hpp"

namespace tovarlen {

// The protocol endpoints the proxy relays, each counted under its name in "/metrics".
enum class Endpoint { Chat, Messages, CountTokens, Responses, Embeddings, Completions };

inline constexpr std::array<Endpoint, 6> kEndpoints = {Endpoint::Chat,      Endpoint::Messages,   Endpoint::CountTokens,
                                                       Endpoint::Responses, Endpoint::Embeddings, Endpoint::Completions};

constexpr std::string_view endpoint_name(Endpoint endpoint) noexcept {
    constexpr std::array<std::string_view, kEndpoints.size()> kNames = {"chat",      "messages",   "count_tokens",
                                                                        "responses", "embeddings", "completions"};
    return kNames[static_cast<std::size_t>(endpoint)];
}

// Messages and its token count speak the Anthropic-style protocol; the others the OpenAI style.
constexpr bool is_messages_protocol(Endpoint endpoint) noexcept {
    return endpoint == Endpoint::Messages || endpoint == Endpoint::CountTokens;
}

// Only chat has a bypass and a fallback; every endpoint goes local or remote.
constexpr bool takes_route(Endpoint endpoint, Route route) noexcept {
    return endpoint == Endpoint::Chat || route == Route::Local || route == Route::Remote;
}

}  // namespace tovarlen
