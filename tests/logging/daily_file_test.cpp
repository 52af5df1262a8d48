/*
 * Writes to a log that is split by UTC date, inside temporary folders, and reads the files back.
 * The tests hand in the time of each write, so a change of date needs no waiting. Opening gives
 * either the file or an error text.
 */
#include "logging/daily_file.hpp"

#include <gtest/gtest.h>

#include "support/test_files.hpp"

namespace tovarlen::logging {
namespace {

using testing::read_file;
using testing::split_lines;
using testing::TempDir;

using std::chrono::sys_days;
using std::chrono::year;
using namespace std::chrono_literals;

TEST(DailyFile, NameIsBaseDotUtcDate) {
    // The first two times are one microsecond apart across midnight, and the third needs a leap
    // day.
    const std::pair<TimePoint, std::string> cases[] = {
        {sys_days{year{2025} / 1 / 31} + 23h + 59min + 59s + 999999us, "app.log.2025-01-31"},
        {sys_days{year{2025} / 2 / 1}, "app.log.2025-02-01"},
        {sys_days{year{2024} / 2 / 29} + 12h, "app.log.2024-02-29"},
        {sys_days{year{1970} / 1 / 1}, "app.log.1970-01-01"},
    };
    for (const auto& [time, name] : cases) {
        EXPECT_EQ(daily_file_name("app.log", time), name);
    }
}

TEST(DailyFile, StartsANewFileWhenTheUtcDateChanges) {
    const TempDir dir;
    const std::string base = (dir.path() / "app.log").string();
    const TimePoint before_midnight = sys_days{year{2025} / 1 / 31} + 23h + 59min + 59s;
    const TimePoint after_midnight = sys_days{year{2025} / 2 / 1} + 1s;
    {
        // The inner block destroys the file object before the results are read.
        auto file = DailyFile::open(base, before_midnight);
        ASSERT_TRUE(file.has_value()) << file.error();
        EXPECT_TRUE(std::filesystem::exists(dir.path() / "app.log.2025-01-31"));  // created at once
        (*file)->write("one\n", before_midnight);
        (*file)->write("two\n", after_midnight);
        (*file)->write("three\n", after_midnight + 1h);
        (*file)->flush();
    }
    EXPECT_EQ(read_file(dir.path() / "app.log.2025-01-31"), "one\n");
    EXPECT_EQ(read_file(dir.path() / "app.log.2025-02-01"), "two\nthree\n");
}

TEST(DailyFile, AppendsToTheDaysExistingFile) {
    const TempDir dir;
    const std::string base = (dir.path() / "app.log").string();
    const TimePoint day = sys_days{year{2025} / 1 / 31};
    for (const std::string line : {"first run\n", "second run\n"}) {
        // Nothing flushes here. Each pass destroys its file object at the end of the loop body,
        // which must bring the line to disk, and the second open must not truncate what the first
        // left.
        auto file = DailyFile::open(base, day);
        ASSERT_TRUE(file.has_value()) << file.error();
        (*file)->write(line, day);
    }
    EXPECT_EQ(read_file(dir.path() / "app.log.2025-01-31"), "first run\nsecond run\n");
}

TEST(DailyFile, OpenFailureNamesTheFile) {
    const TempDir dir;
    // The folder does not exist and open does not make it. The error must hold the dated name, not
    // just the base that was passed in.
    const auto file = DailyFile::open((dir.path() / "missing" / "app.log").string(), sys_days{year{2025} / 1 / 31});
    ASSERT_FALSE(file.has_value());
    EXPECT_NE(file.error().find("app.log.2025-01-31"), std::string::npos) << file.error();
}

}  // namespace
}  // namespace tovarlen::logging
