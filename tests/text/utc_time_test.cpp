#include "text/utc_time.hpp"

#include <gtest/gtest.h>

namespace tovarlen {
namespace {

using namespace std::chrono;

TEST(UtcTime, StampsInUtcWithTheFractionCut) {
    const sys_days leap_day = year{2024} / February / 29;
    const struct {
        TimePoint time;
        int digits;
        const char* text;
    } cases[] = {
        {TimePoint{}, 6, "1970-01-01T00:00:00.000000Z"},
        {TimePoint{}, 3, "1970-01-01T00:00:00.000Z"},
        {leap_day + 23h + 59min + 59s + 999999999ns, 6, "2024-02-29T23:59:59.999999Z"},
        {leap_day + 23h + 59min + 59s + 999999999ns, 3, "2024-02-29T23:59:59.999Z"},
        {sys_days{year{2025} / January / 31} + 8h + 5min + 9s + 42us, 6, "2025-01-31T08:05:09.000042Z"},
        {TimePoint{} - 1us, 6, "1969-12-31T23:59:59.999999Z"},
        {TimePoint::max(), 6, "2262-04-11T23:47:16.854775Z"},
    };
    for (const auto& [time, digits, text] : cases) {
        fmt::memory_buffer out;
        append_rfc3339(out, time, digits);
        EXPECT_EQ(fmt::to_string(out), text);
    }
}

}  // namespace
}  // namespace tovarlen
