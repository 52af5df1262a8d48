#pragma once

// The endpoints the proxy relays and the protocols back ends speak, as one table: a protocol is one
// row, which the HTTP surface (its path), the decisions (its base URL and credentials), the usage
// scanners (where its usage stands), the proxy's own error answers (their shape) and the
// translation to chat completions read.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "types/route.hpp"

namespace tovarlen {

// The protocol endpoints the proxy relays, each counted under its name in "/metrics".
enum class Endpoint { Chat, Messages, CountTokens, Responses, Embeddings, Completions };

// What a back end may speak (`protocols` in the configuration); an endpoint's request needs one.
enum class Protocol { Chat, Messages, Responses, Embeddings, Completions };

inline constexpr std::array<Protocol, 5> kProtocols = {Protocol::Chat, Protocol::Messages, Protocol::Responses,
                                                       Protocol::Embeddings, Protocol::Completions};

constexpr std::string_view protocol_name(Protocol protocol) noexcept {
    constexpr std::array<std::string_view, kProtocols.size()> kNames = {"chat", "messages", "responses", "embeddings",
                                                                        "completions"};
    return kNames[static_cast<std::size_t>(protocol)];
}

constexpr std::optional<Protocol> protocol_named(std::string_view name) noexcept {
    for (const Protocol protocol : kProtocols) {
        if (protocol_name(protocol) == name) {
            return protocol;
        }
    }
    return std::nullopt;
}

// Where a request goes at a back end: its OpenAI-style base URL with the path after "/v1", or its
// Anthropic-style one with "/v1" and the path.
enum class BaseUrlRule { OpenAiStyle, AnthropicStyle };
// Where an answer's usage stands and how it counts (see usage/protocol_scanner.hpp): chat's, the
// other OpenAI-style endpoints', Messages', Responses', or none.
enum class UsageLayout { Chat, OpenAi, Messages, Responses, None };
// The shape of the proxy's own error answers, so that the protocol's clients show the message.
enum class ErrorShape { OpenAiStyle, AnthropicStyle };

struct EndpointRow {
    Endpoint endpoint;
    std::string_view name;
    std::string_view path;
    bool with_paths_below;  // "/v1/responses" also serves "/v1/responses/compact"
    Protocol protocol;      // what its back end must speak
    BaseUrlRule base_url;
    bool api_key_header;    // a configured key goes as "x-api-key" besides "authorization"
    UsageLayout usage;
    ErrorShape errors;
    // Its requests can be translated to chat completions for a back end that speaks only those.
    bool translatable;
};

inline constexpr std::array<EndpointRow, 6> kEndpointTable = {{
    {Endpoint::Chat, "chat", "/v1/chat/completions", false, Protocol::Chat, BaseUrlRule::OpenAiStyle, false,
     UsageLayout::Chat, ErrorShape::OpenAiStyle, false},
    {Endpoint::Messages, "messages", "/v1/messages", false, Protocol::Messages, BaseUrlRule::AnthropicStyle, true,
     UsageLayout::Messages, ErrorShape::AnthropicStyle, true},
    {Endpoint::CountTokens, "count_tokens", "/v1/messages/count_tokens", false, Protocol::Messages,
     BaseUrlRule::AnthropicStyle, true, UsageLayout::None, ErrorShape::AnthropicStyle, true},
    {Endpoint::Responses, "responses", "/v1/responses", true, Protocol::Responses, BaseUrlRule::OpenAiStyle, false,
     UsageLayout::Responses, ErrorShape::OpenAiStyle, true},
    {Endpoint::Embeddings, "embeddings", "/v1/embeddings", false, Protocol::Embeddings, BaseUrlRule::OpenAiStyle, false,
     UsageLayout::OpenAi, ErrorShape::OpenAiStyle, false},
    {Endpoint::Completions, "completions", "/v1/completions", false, Protocol::Completions, BaseUrlRule::OpenAiStyle,
     false, UsageLayout::OpenAi, ErrorShape::OpenAiStyle, false},
}};

inline constexpr std::array<Endpoint, kEndpointTable.size()> kEndpoints = {
    Endpoint::Chat, Endpoint::Messages, Endpoint::CountTokens, Endpoint::Responses, Endpoint::Embeddings,
    Endpoint::Completions};

constexpr const EndpointRow& row_of(Endpoint endpoint) noexcept {
    return kEndpointTable[static_cast<std::size_t>(endpoint)];
}

constexpr std::string_view endpoint_name(Endpoint endpoint) noexcept {
    return row_of(endpoint).name;
}

// Messages and its token count speak the Anthropic-style protocol; the others the OpenAI style.
constexpr bool is_messages_protocol(Endpoint endpoint) noexcept {
    return row_of(endpoint).protocol == Protocol::Messages;
}

// Only chat has a bypass and a fallback; every endpoint goes local or remote.
constexpr bool takes_route(Endpoint endpoint, Route route) noexcept {
    return endpoint == Endpoint::Chat || route == Route::Local || route == Route::Remote;
}

}  // namespace tovarlen
