#include "text/url_userinfo.hpp"

namespace tovarlen {
namespace {

constexpr std::string_view kSchemeEnd = "://";
constexpr std::string_view kMask = "***";

// Where the userinfo after "://" ends at its "@", or npos when the authority has none.
std::size_t userinfo_end(std::string_view text, std::size_t from) {
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '@') {
            return i;
        }
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' ||
            byte <= 0x20 || byte == 0x7F) {
            return std::string_view::npos;
        }
    }
    return std::string_view::npos;
}

}  // namespace

std::string mask_url_userinfo(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t pos = text.find(kSchemeEnd); pos != std::string_view::npos; pos = text.find(kSchemeEnd, pos)) {
        const std::size_t start = pos + kSchemeEnd.size();
        const std::size_t at = userinfo_end(text, start);
        if (at == std::string_view::npos || at == start) {
            pos = start;
            continue;
        }
        out.append(text.substr(copied, start - copied));
        out.append(kMask);
        copied = at;
        pos = at;
    }
    if (copied == 0) {
        return std::string(text);
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace tovarlen
