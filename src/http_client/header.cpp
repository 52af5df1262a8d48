#include "http_client/header.hpp"

#include "text/ascii.hpp"

namespace tovarlen::http_client {

bool same_header_name(std::string_view a, std::string_view b) noexcept {
    return equals_ignoring_ascii_case(a, b);
}

}  // namespace tovarlen::http_client
