#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "logging/level.hpp"
#include "text/utc_time.hpp"

namespace tovarlen::logging {

// What one log line shows. `thread` is absent for outputs that leave the thread out (the log file).
struct LineFields {
    TimePoint time;
    Level level;
    std::optional<unsigned> thread;
    std::string_view target;
    std::string_view message;
};

// The complete line, newline included:
// "2025-01-31T08:05:09.000042Z  INFO ThreadId(01) tovarlen: Starting", with terminal colour
// codes on the time, level and target when `colour` is set.
std::string format_line(const LineFields& fields, bool colour);

// Whether a NO_COLOR value (null when the variable is unset) turns colour off: only a non-empty one does.
bool no_color_requested(const char* no_color_value) noexcept;

}  // namespace tovarlen::logging
