#include "text/utc_time.hpp"

#include "text/ascii.hpp"

#include <fmt/compile.h>

#include <cstdint>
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
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss clock{micros - day};
    // Written digit by digit, as this stamps every log and ledger line. A TimePoint's years
    // (1678 to 2262) all have four digits.
    char text[32];
    char* end = put_digits(text, static_cast<std::uint32_t>(static_cast<int>(date.year())), 4);
    *end++ = '-';
    end = put_digits(end, static_cast<unsigned>(date.month()), 2);
    *end++ = '-';
    end = put_digits(end, static_cast<unsigned>(date.day()), 2);
    *end++ = 'T';
    end = put_digits(end, static_cast<std::uint32_t>(clock.hours().count()), 2);
    *end++ = ':';
    end = put_digits(end, static_cast<std::uint32_t>(clock.minutes().count()), 2);
    *end++ = ':';
    end = put_digits(end, static_cast<std::uint32_t>(clock.seconds().count()), 2);
    *end++ = '.';
    const auto fraction = static_cast<std::uint32_t>(clock.subseconds().count());
    end = fraction_digits == 3 ? put_digits(end, fraction / 1000, 3) : put_digits(end, fraction, 6);
    *end++ = 'Z';
    out.append(text, end);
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
