#include "storage/daily_line_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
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

// Lowers the largest file this process may write, as a full disk would stop a write partway.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of ending the process
        const rlimit lowered{bytes, saved_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    rlimit saved_{};
};

// Writes the file system refuses, the first one partway: that write's bytes are taken back, the
// lines of each failing write are lost and counted, the failure and the recovery are told once
// each, and writing resumes.
TEST(DailyLineFile, LosesLinesWhileTheFileFailsAndResumes) {
    const testing::TempDir dir;
    const TimePoint day = sys_days{year{2026} / 12 / 1};
    const std::filesystem::path path = dir.path() / "usage-1";
    std::vector<Health> told;
    DailyLineFile file([&](sys_days) { return path.string(); },
                       [&](const std::string& name, const std::optional<std::string>& failure,
                           std::uint64_t lost) { told.push_back({name, failure, lost}); });
    ASSERT_TRUE(file.open(day).has_value());
    file.append("one\n", day);
    file.flush();
    {
        const FileSizeLimit limit(6);
        file.append("two\n", day);
        file.append("2b\n", day);
        file.flush();
        EXPECT_EQ(testing::read_file(path), "one\n");  // not "one\ntw"
        file.append("three\n", day);
        file.flush();
    }
    EXPECT_EQ(file.lost_lines(), 3u);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].file, path.string());
    EXPECT_EQ(told[0].failure, "File too large");
    EXPECT_EQ(told[0].lost, 2u);

    file.append("four\n", day);
    file.flush();
    file.append("five\n", day);
    file.flush();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1].failure, std::nullopt);
    EXPECT_EQ(told[1].lost, 3u);
    EXPECT_EQ(testing::read_file(path), "one\nfour\nfive\n");
}

// Only a regular file of this user's is written: a link planted under the file's name is never
// followed (what it points at stays as it was), a FIFO is refused without waiting for a reader,
// another user's file is refused; each loses its lines like any failure. A file that ends inside
// a line gets a newline before the next one.
TEST(DailyLineFile, WritesOnlyARegularFileOfItsOwn) {
    const testing::TempDir dir;
    const TimePoint day = sys_days{year{2026} / 12 / 1};
    const std::filesystem::path path = dir.path() / "usage";
    const std::filesystem::path target = dir.path() / "target";
    std::ofstream(target) << "kept\n";
    std::vector<Health> told;
    DailyLineFile file([&](sys_days) { return path.string(); },
                       [&](const std::string&, const std::optional<std::string>& failure, std::uint64_t lost) {
                           told.push_back({"", failure, lost});
                       },
                       {.own_regular_file_only = true});
    const auto write_and_remove = [&](const std::string& line) {
        file.append(line, day);
        file.flush();
        std::filesystem::remove(path);
    };
    std::filesystem::create_symlink(target, path);
    write_and_remove("to the link\n");
    ASSERT_TRUE(::mkfifo(path.c_str(), 0600) == 0);
    write_and_remove("to the fifo\n");
    EXPECT_EQ(testing::read_file(target), "kept\n");
    ASSERT_EQ(told.size(), 1u);  // one failure, told once
    EXPECT_EQ(told[0].failure, "a symbolic link stands in its place");
    EXPECT_EQ(file.lost_lines(), 2u);

    if (::geteuid() == 0) {  // only root can give a file away
        std::ofstream(path) << "";
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        write_and_remove("to another user's file\n");
        EXPECT_EQ(file.lost_lines(), 3u);
    }

    std::ofstream(path, std::ios::binary) << "{\"cut\":";
    file.append("whole\n", day);
    file.flush();
    EXPECT_EQ(testing::read_file(path), "{\"cut\":\nwhole\n");
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1].failure, std::nullopt);
}

// A file made under rules: its mode whatever the umask, and its folder made again when it has
// gone, told each time.
TEST(DailyLineFile, MakesItsFileAndFolderUnderItsRules) {
    const testing::TempDir dir;
    const TimePoint day = sys_days{year{2026} / 12 / 1};
    const std::filesystem::path folder = dir.path() / "state" / "tovarlen";
    std::vector<std::string> made;
    DailyLineFile file([&](sys_days) { return (folder / "usage").string(); },
                       [](const std::string&, const std::optional<std::string>&, std::uint64_t) {},
                       {.mode = 0600, .folder = folder.string(), .on_folder_made = [&](const std::string& name) {
                            made.push_back(name);
                        }});
    const mode_t saved = ::umask(022);
    file.append("one\n", day);
    file.flush();
    std::filesystem::remove_all(dir.path() / "state");
    file.append("two\n", day);
    file.flush();
    ::umask(saved);
    EXPECT_EQ(made, (std::vector<std::string>{folder.string(), folder.string()}));
    EXPECT_EQ(testing::read_file(folder / "usage"), "two\n");
    const auto mode = [](const std::filesystem::path& p) {
        struct stat status {};
        ::stat(p.c_str(), &status);
        return status.st_mode & 07777;
    };
    EXPECT_EQ(mode(folder / "usage"), 0600u);
    EXPECT_EQ(mode(folder), 0700u);
    EXPECT_EQ(mode(dir.path() / "state"), 0700u);
    EXPECT_EQ(file.lost_lines(), 0u);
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
