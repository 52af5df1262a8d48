#include "http_client/request_headers.hpp"

#include <algorithm>
#include <string_view>

namespace tovarlen::http_client {
namespace {

bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_valid_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char);
}

bool is_valid_value(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// curl drops a header given as "name:" with nothing after it; "name;" sends it empty.
std::string header_line(const Header& header) {
    if (header.value.empty()) {
        return header.name + ";";
    }
    return header.name + ": " + header.value;
}

bool append(HeaderList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
        return false;
    }
    static_cast<void>(list.release());
    list.reset(grown);
    return true;
}

}  // namespace

Expected<HeaderList, HttpError> build_header_list(const Headers& headers, const std::string& url) {
    HeaderList list;
    // curl would add "Expect: 100-continue" to a large body, and a form content type to any.
    const bool typed = std::any_of(headers.begin(), headers.end(),
                                   [](const Header& header) { return same_header_name(header.name, "content-type"); });
    for (const char* fixed : {typed ? nullptr : "Content-Type: application/json", "Expect:"}) {
        if (fixed != nullptr && !append(list, fixed)) {
            return Unexpected{HttpError(HttpError::Kind::Builder, url, {"out of memory"})};
        }
    }
    for (const Header& header : headers) {
        if (!is_valid_name(header.name)) {
            return Unexpected{HttpError(HttpError::Kind::Builder, url, {"invalid header name"})};
        }
        if (!is_valid_value(header.value)) {
            // The value may be a secret: name the header only.
            return Unexpected{
                HttpError(HttpError::Kind::Builder, url, {"invalid value for header \"" + header.name + "\""})};
        }
        if (!append(list, header_line(header))) {
            return Unexpected{HttpError(HttpError::Kind::Builder, url, {"out of memory"})};
        }
    }
    return list;
}

}  // namespace tovarlen::http_client
