#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovarlen::http_client {

struct Header {
    std::string name;
    std::string value;

    bool operator==(const Header&) const = default;
};

using Headers = std::vector<Header>;

// Header names compare without regard to ASCII case.
bool same_header_name(std::string_view a, std::string_view b) noexcept;

// The names back ends give their own id of a request under: OpenAI-style servers "x-request-id",
// Anthropic-style ones "request-id".
inline constexpr std::array<std::string_view, 2> kRequestIdHeaders = {"x-request-id", "request-id"};

// The first header of `headers` under one of `names`, if any.
const Header* first_header_of(const Headers& headers, std::span<const std::string_view> names) noexcept;

// The values of a message's "Connection" headers (of any header list with name and value).
template <class HeaderList>
std::vector<std::string_view> connection_values(const HeaderList& headers) {
    std::vector<std::string_view> values;
    for (const auto& header : headers) {
        if (same_header_name(header.name, "connection")) {
            values.push_back(header.value);
        }
    }
    return values;
}

// The fields of one connection, which a proxy passes on in neither direction: those named
// connection, keep-alive, te, trailer, transfer-encoding, upgrade and proxy-*, and those the
// message's "Connection" headers (their `connection_values`) name. `lower_name` is in lower case.
bool is_hop_by_hop(std::string_view lower_name, const std::vector<std::string_view>& connection_values) noexcept;

}  // namespace tovarlen::http_client
