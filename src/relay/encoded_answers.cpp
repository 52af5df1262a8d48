/*
 * Decides from an answer's headers whether its body can be scanned for tokens, and warns about an
 * encoded answer. The decision is made afresh on each call; what the workers share, under a mutex,
 * is the set of back ends already warned about.
 */
#include "relay/encoded_answers.hpp"

#include <mutex>
#include <set>
#include <string>

#include "error/io_error.hpp"
#include "logging/log.hpp"
#include "text/ascii.hpp"

namespace tovarlen {

bool tokens_readable(std::string_view back_end, const http_client::Headers& headers) {
    for (const http_client::Header& header : headers) {
        // The first encoding other than "identity" settles the matter; an answer without a
        // content-encoding header counts as readable.
        if (!http_client::same_header_name(header.name, "content-encoding") ||
            equals_ignoring_ascii_case(header.value, "identity")) {
            continue;
        }
        // Once per back end for the life of the process, whichever worker sees it first.
        static std::mutex mutex;
        static std::set<std::string, std::less<>> warned;
        std::lock_guard lock(mutex);
        if (warned.insert(std::string(back_end)).second) {
            TOVARLEN_LOG_WARN(kServerTarget,
                              "The back end {} answers with content-encoding {} although asked for none: such "
                              "answers are relayed as they come, and their tokens are not counted",
                              back_end, debug_quoted(header.value));
        }
        return false;
    }
    return true;
}

}  // namespace tovarlen
