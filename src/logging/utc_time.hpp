#pragma once

#include <chrono>
#include <string>

#include <fmt/format.h>

namespace tovarlen::logging {

using TimePoint = std::chrono::system_clock::time_point;

// "2025-01-31T08:05:09.000042Z": RFC 3339 in UTC, the fraction cut (not rounded) to microseconds.
void append_rfc3339(fmt::memory_buffer& out, TimePoint time);

// "2025-01-31", the UTC calendar date of `time`.
std::string utc_date(TimePoint time);

}  // namespace tovarlen::logging
