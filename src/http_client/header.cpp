#include "http_client/header.hpp"

#include <algorithm>
#include <iterator>

#include "text/ascii.hpp"

namespace tovarlen::http_client {

bool same_header_name(std::string_view a, std::string_view b) noexcept {
    return equals_ignoring_ascii_case(a, b);
}

const Header* first_header_of(const Headers& headers, std::span<const std::string_view> names) noexcept {
    for (const Header& header : headers) {
        for (const std::string_view name : names) {
            if (same_header_name(header.name, name)) {
                return &header;
            }
        }
    }
    return nullptr;
}

bool is_hop_by_hop(std::string_view lower_name, const std::vector<std::string_view>& connection_values) noexcept {
    static constexpr std::string_view kNames[] = {"connection", "keep-alive",        "te",
                                                  "trailer",    "transfer-encoding", "upgrade"};
    if (std::find(std::begin(kNames), std::end(kNames), lower_name) != std::end(kNames) ||
        lower_name.starts_with("proxy-")) {
        return true;
    }
    for (std::string_view list : connection_values) {
        while (!list.empty()) {
            const std::size_t comma = list.find(',');
            if (equals_lower_ascii(trim_blanks(list.substr(0, comma)), lower_name)) {
                return true;
            }
            list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
        }
    }
    return false;
}

}  // namespace tovarlen::http_client
