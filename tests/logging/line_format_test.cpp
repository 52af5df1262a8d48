#include "logging/line_format.hpp"

#include <gtest/gtest.h>

namespace tovarlen::logging {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

// 2025-01-31T08:05:09.000042Z
const TimePoint kTime = sys_days{std::chrono::year{2025} / 1 / 31} + 8h + 5min + 9s + 42us;

TEST(LineFormat, PlainLines) {
    struct Case {
        LineFields fields;
        std::string line;
    };
    const Case cases[] = {
        {{kTime, Level::Info, 1, "tovarlen", "Starting TOVARLEN v0.1.0"},
         "2025-01-31T08:05:09.000042Z  INFO ThreadId(01) tovarlen: Starting TOVARLEN v0.1.0\n"},
        {{kTime, Level::Trace, 7, "curl", "x"}, "2025-01-31T08:05:09.000042Z TRACE ThreadId(07) curl: x\n"},
        {{kTime, Level::Debug, 123, "curl", "x"}, "2025-01-31T08:05:09.000042Z DEBUG ThreadId(123) curl: x\n"},
        {{kTime, Level::Warn, std::nullopt, "tovarlen::server", "slow"},
         "2025-01-31T08:05:09.000042Z  WARN tovarlen::server: slow\n"},
        {{kTime, Level::Error, std::nullopt, "tovarlen::config", ""}, "2025-01-31T08:05:09.000042Z ERROR tovarlen::config: \n"},
        // The fraction is cut, not rounded.
        {{sys_days{std::chrono::year{1999} / 12 / 31} + 23h + 59min + 59s + 999999999ns, Level::Info, std::nullopt, "t", "m"},
         "1999-12-31T23:59:59.999999Z  INFO t: m\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_line(c.fields, false), c.line);
    }
}

TEST(LineFormat, ColouredLines) {
    struct Case {
        LineFields fields;
        std::string line;
    };
    const Case cases[] = {
        {{kTime, Level::Info, 1, "tovarlen", "Starting"},
         "\x1b[2m2025-01-31T08:05:09.000042Z\x1b[0m \x1b[32m INFO\x1b[0m ThreadId(01) \x1b[2mtovarlen:\x1b[0m Starting\n"},
        {{kTime, Level::Trace, std::nullopt, "curl", "m"},
         "\x1b[2m2025-01-31T08:05:09.000042Z\x1b[0m \x1b[35mTRACE\x1b[0m \x1b[2mcurl:\x1b[0m m\n"},
        {{kTime, Level::Debug, std::nullopt, "curl", "m"},
         "\x1b[2m2025-01-31T08:05:09.000042Z\x1b[0m \x1b[34mDEBUG\x1b[0m \x1b[2mcurl:\x1b[0m m\n"},
        {{kTime, Level::Warn, std::nullopt, "curl", "m"},
         "\x1b[2m2025-01-31T08:05:09.000042Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mcurl:\x1b[0m m\n"},
        {{kTime, Level::Error, 2, "curl", "m"},
         "\x1b[2m2025-01-31T08:05:09.000042Z\x1b[0m \x1b[31mERROR\x1b[0m ThreadId(02) \x1b[2mcurl:\x1b[0m m\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_line(c.fields, true), c.line);
    }
}

TEST(LineFormat, OnlyANonEmptyNoColorTurnsColourOff) {
    EXPECT_FALSE(no_color_requested(nullptr));
    EXPECT_FALSE(no_color_requested(""));
    EXPECT_TRUE(no_color_requested("1"));
    EXPECT_TRUE(no_color_requested("0"));
}

}  // namespace
}  // namespace tovarlen::logging
