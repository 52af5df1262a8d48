/*
 * Hooks a curl easy handle's verbose output into the logger: the log level is checked once at
 * set-up, then curl calls back during the transfer and each non-empty line becomes one log entry.
 */
#include "http_client/curl_diagnostics.hpp"

#include <string_view>

#include "logging/log.hpp"

namespace tovarlen::http_client {
namespace {

constexpr std::string_view kTarget = "curl";

int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void*) {
    logging::Level level = logging::Level::Debug;
    switch (type) {
        case CURLINFO_TEXT:
            break;
        case CURLINFO_HEADER_IN:
        case CURLINFO_HEADER_OUT:
            level = logging::Level::Trace;
            break;
        default:
            return 0;  // bodies and TLS records stay out of the log
    }
    // The data comes with a length and no terminating NUL, and may hold several lines: "a\r\nb" is
    // logged as "a", then "b".
    std::string_view text(data, size);
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!line.empty()) {
            logging::write(level, kTarget, line);
        }
        // With no newline left the rest is dropped whole: npos + 1 would wrap to 0 and the loop
        // would never end.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return 0;
}

}  // namespace

void forward_curl_diagnostics(CURL* easy) {
    if (!logging::enabled(logging::Level::Debug, kTarget)) {
        return;
    }
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &on_debug);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
}

}  // namespace tovarlen::http_client
