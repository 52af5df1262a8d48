/*
 * Builds a ResponseHead from header lines fed one at a time. A status line starts the head afresh,
 * field lines add to it, and a blank line closes it if the status is final. After an interim
 * answer the parser stays open, so the next status line replaces what was gathered.
 */
#include "http_client/response_head.hpp"

#include <charconv>

namespace tovarlen::http_client {
namespace {

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// "HTTP/1.1 200 OK" -> 200; 0 when it does not parse.
int parse_status(std::string_view line) {
    // Exactly three digits must follow the first space: "HTTP/1.1 200" has it at index 8 and just
    // reaches the needed size of 12, while "20 " stops from_chars early and gives 0.
    const auto space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) {
        return 0;
    }
    int status = 0;
    const char* first = line.data() + space + 1;
    const auto [end, ec] = std::from_chars(first, first + 3, status);
    return ec == std::errc() && end == first + 3 ? status : 0;
}

}  // namespace

void HeadParser::feed(std::string_view line) {
    if (line.starts_with("HTTP/")) {
        head_ = ResponseHead{parse_status(line), {}};
        complete_ = false;
        return;
    }
    if (complete_) {
        return;
    }
    if (trim(line).empty()) {
        complete_ = is_final();
        return;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !head_.headers.empty()) {
        // An obsolete folded line continues the previous value.
        head_.headers.back().value += " ";
        head_.headers.back().value += trim(line);
        return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return;
    }
    head_.headers.push_back(
        Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
}

bool HeadParser::is_final() const {
    // An unparsed status, 0, counts as final too, so its blank line still completes the head.
    return head_.status < 100 || head_.status >= 200;
}

}  // namespace tovarlen::http_client
