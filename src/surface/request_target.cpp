#include "surface/request_target.hpp"

#include "text/ascii.hpp"

namespace tovarlen {
namespace {

bool is_unreserved_or_sub_delim(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
}

bool is_control(unsigned char byte) {
    return byte < 0x20 || byte == 0x7f;
}

// A path segment decoded as the back end will decode it, or nothing when it holds a character
// RFC 3986 does not allow there.
std::optional<std::string> decoded_segment(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            const std::optional<unsigned char> byte = percent_byte(text, i);
            if (!byte) {
                return std::nullopt;
            }
            out += static_cast<char>(*byte);
            i += 2;
        } else if (is_unreserved_or_sub_delim(c)) {
            out += c;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// A query goes to the back end as it came, so it is held to what cannot be read two ways: visible
// ASCII, no fragment, and percent-encodings that are whole and stand for no control byte.
bool is_valid_query(std::string_view query) {
    for (std::size_t i = 0; i < query.size(); ++i) {
        const auto byte = static_cast<unsigned char>(query[i]);
        if (byte <= 0x20 || byte >= 0x7f || byte == '#' || byte == '\\') {
            return false;
        }
        if (byte == '%') {
            const std::optional<unsigned char> encoded = percent_byte(query, i);
            if (!encoded || is_control(*encoded)) {
                return false;
            }
            i += 2;
        }
    }
    return true;
}

std::string invalid(std::string_view what) {
    return "The request target's " + std::string(what) +
           " is not valid: it may hold no empty, \".\" or \"..\" segment (plain or percent-encoded), no encoded "
           "\"/\" or \"\\\", no control byte and no character outside RFC 3986";
}

std::optional<std::string> refusal_of_segment(std::string_view segment) {
    if (segment.empty()) {
        return invalid("path");
    }
    const std::optional<std::string> text = decoded_segment(segment);
    if (!text) {
        return invalid("path");
    }
    for (const char c : *text) {
        if (c == '/' || c == '\\' || is_control(static_cast<unsigned char>(c))) {
            return invalid("path");
        }
    }
    // "..;x" is ".." to servers that read path parameters.
    const std::string_view name = std::string_view(*text).substr(0, text->find(';'));
    if (name == "." || name == "..") {
        return invalid("path");
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> refusal_of_target(std::string_view target) {
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    if (path.empty() || path.front() != '/') {
        return invalid("path");
    }
    // A final "/" cannot climb anywhere; it names another path, which is not served.
    std::string_view rest = path.substr(1);
    if (rest == "/") {
        return invalid("path");
    }
    if (rest.ends_with('/')) {
        rest.remove_suffix(1);
    }
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        if (auto refusal = refusal_of_segment(rest.substr(0, slash))) {
            return refusal;
        }
        rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
        if (slash != std::string_view::npos && rest.empty()) {
            return invalid("path");  // "//" at the end
        }
    }
    if (question != std::string_view::npos && !is_valid_query(target.substr(question + 1))) {
        return invalid("query");
    }
    return std::nullopt;
}

}  // namespace tovarlen
