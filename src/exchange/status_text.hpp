#pragma once

#include <string>

namespace tovarlen {

// "200 OK", "429 Too Many Requests": the number and its standard reason phrase, for log lines.
std::string status_text(int status);

constexpr bool is_success_status(int status) noexcept {
    return status >= 200 && status <= 299;
}

}  // namespace tovarlen
