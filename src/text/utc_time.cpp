#include "text/utc_time.hpp"

#include <fmt/compile.h>

#include <iterator>

namespace tovarlen {
namespace {

void append_date(fmt::memory_buffer& out, std::chrono::sys_days day) {
    const std::chrono::year_month_day date{day};
    fmt::format_to(std::back_inserter(out), FMT_COMPILE("{:04}-{:02}-{:02}"), static_cast<int>(date.year()),
                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

}  // namespace

void append_rfc3339(fmt::memory_buffer& out, TimePoint time, int fraction_digits) {
    const auto micros = std::chrono::floor<std::chrono::microseconds>(time);
    const auto day = std::chrono::floor<std::chrono::days>(micros);
    const std::chrono::hh_mm_ss clock{micros - day};
    append_date(out, day);
    const auto fraction = clock.subseconds().count();
    if (fraction_digits == 3) {
        fmt::format_to(std::back_inserter(out), FMT_COMPILE("T{:02}:{:02}:{:02}.{:03}Z"), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count(), fraction / 1000);
    } else {
        fmt::format_to(std::back_inserter(out), FMT_COMPILE("T{:02}:{:02}:{:02}.{:06}Z"), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count(), fraction);
    }
}

std::string utc_date(TimePoint time) {
    return utc_date(std::chrono::floor<std::chrono::days>(time));
}

std::string utc_date(std::chrono::sys_days day) {
    fmt::memory_buffer out;
    append_date(out, day);
    return fmt::to_string(out);
}

}  // namespace tovarlen
