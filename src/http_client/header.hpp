#pragma once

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

}  // namespace tovarlen::http_client
