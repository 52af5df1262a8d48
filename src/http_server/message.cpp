/*
 * Finds a header by linear scan; the returned view is valid only while that list is unchanged.
 */
#include "http_server/message.hpp"

namespace tovarlen::http_server {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view lower_name) {
    for (const Header& header : headers) {
        // Case-sensitive: asking for "Host" misses a stored "host".
        if (header.name == lower_name) {
            return header.value;
        }
    }
    return std::nullopt;
}

}  // namespace tovarlen::http_server
