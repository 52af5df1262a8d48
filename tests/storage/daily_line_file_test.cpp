#include "storage/daily_line_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "support/test_files.hpp"

namespace tovarlen::storage {
namespace {

using std::chrono::sys_days;
using std::chrono::year;

struct Health {
    std::string file;
    std::optional<std::string> failure;
    std::uint64_t lost;
};

// A day's file that is a link to /dev/full, then a file again: the lines of each failing write are
// lost and counted, the failure and the recovery are told once each, and writing resumes.
TEST(DailyLineFile, LosesLinesWhileTheFileFailsAndResumes) {
    const testing::TempDir dir;
    const TimePoint day = sys_days{year{2026} / 12 / 1};
    const auto name_of = [&](sys_days d) {
        return (dir.path() / ("usage-" + std::to_string(static_cast<unsigned>(std::chrono::year_month_day{d}.day()))))
            .string();
    };
    const std::filesystem::path path = name_of(std::chrono::floor<std::chrono::days>(day));
    std::filesystem::create_symlink("/dev/full", path);
    std::vector<Health> told;
    DailyLineFile file(name_of, [&](const std::string& name, const std::optional<std::string>& failure,
                                    std::uint64_t lost) { told.push_back({name, failure, lost}); });
    ASSERT_TRUE(file.open(day).has_value());
    file.append("one\n", day);
    file.append("two\n", day);
    file.flush();
    file.append("three\n", day);
    file.flush();
    EXPECT_EQ(file.lost_lines(), 3u);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].file, path.string());
    EXPECT_EQ(told[0].failure, "No space left on device");
    EXPECT_EQ(told[0].lost, 2u);

    std::filesystem::remove(path);
    file.append("four\n", day);
    file.flush();
    file.append("five\n", day);
    file.flush();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1].failure, std::nullopt);
    EXPECT_EQ(told[1].lost, 3u);
    EXPECT_EQ(testing::read_file(path), "four\nfive\n");
    EXPECT_FALSE(std::filesystem::is_symlink(path));
}

// The file in use is moved away, then replaced by a link to /dev/full, then removed: each later
// write goes to what the name leads to, never to the open file that nobody would read.
TEST(DailyLineFile, FollowsItsNameWhenTheFileIsMovedOrReplaced) {
    const testing::TempDir dir;
    const TimePoint day = sys_days{year{2026} / 12 / 1};
    const std::filesystem::path path = dir.path() / "usage";
    std::vector<Health> told;
    DailyLineFile file([&](sys_days) { return path.string(); },
                       [&](const std::string& name, const std::optional<std::string>& failure,
                           std::uint64_t lost) { told.push_back({name, failure, lost}); });
    file.append("one\n", day);
    file.flush();
    std::filesystem::rename(path, dir.path() / "moved");
    file.append("two\n", day);
    file.flush();
    EXPECT_EQ(testing::read_file(dir.path() / "moved"), "one\n");
    EXPECT_EQ(testing::read_file(path), "two\n");

    std::filesystem::remove(path);
    std::filesystem::create_symlink("/dev/full", path);
    file.append("three\n", day);
    file.flush();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].failure, "No space left on device");

    std::filesystem::remove(path);
    file.append("four\n", day);
    file.flush();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1].failure, std::nullopt);
    EXPECT_EQ(told[1].lost, 1u);
    EXPECT_EQ(testing::read_file(path), "four\n");
}

TEST(DailyLineFile, OpeningAFolderThatIsMissingFailsWithTheName) {
    const testing::TempDir dir;
    DailyLineFile file([&](sys_days) { return (dir.path() / "missing" / "file").string(); },
                       [](const std::string&, const std::optional<std::string>&, std::uint64_t) {});
    const auto opened = file.open(sys_days{year{2026} / 12 / 1});
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().find("missing/file: No such file or directory"), std::string::npos) << opened.error();
}

}  // namespace
}  // namespace tovarlen::storage
