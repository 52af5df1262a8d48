#pragma once

#include <chrono>
#include <string>

#include <fmt/format.h>

namespace tovarlen {

// Times as text, in UTC whatever the machine's time zone (fmt's own chrono formatting of a
// system_clock time uses the local time zone).

using TimePoint = std::chrono::system_clock::time_point;

// "2025-01-31T08:05:09.000042Z": RFC 3339 in UTC, the fraction cut (not rounded) to microseconds,
// or to milliseconds ("...09.000Z") when `fraction_digits` is 3.
void append_rfc3339(fmt::memory_buffer& out, TimePoint time, int fraction_digits = 6);

// "2025-01-31", the UTC calendar date of `time`, or of a day (whose range is far wider than a
// TimePoint's).
std::string utc_date(TimePoint time);
std::string utc_date(std::chrono::sys_days day);

}  // namespace tovarlen
