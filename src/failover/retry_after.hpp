#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tovarlen {

// How long a "retry-after" value asks to wait from `now`: a number of seconds, or an HTTP date
// (IMF-fixdate, RFC 850 or asctime form); a date already past asks for no wait. No value for text
// that is neither.
std::optional<std::chrono::milliseconds> retry_after_wait(std::string_view value,
                                                          std::chrono::system_clock::time_point now);

}  // namespace tovarlen
