#include "ledger/ledger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "support/test_files.hpp"

namespace tovarlen {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::year;

// Lines of two UTC days, interleaved within one worker's batch and across two workers' batches,
// each end up whole in their own day's file, in the order each worker added them.
TEST(Ledger, WritesEachLineToTheFileOfItsDay) {
    const testing::TempDir dir;
    const sys_days first{year{2026} / 12 / 31};
    const sys_days second{year{2027} / 1 / 1};
    const auto entry = [](sys_days day, std::string id) {
        LedgerEntry e;
        e.time = day + 23h;
        e.id = std::move(id);
        return e;
    };
    {
        Ledger ledger(dir.path().string(), 2);
        ledger.shard(0).append(entry(first, "a1"));
        ledger.shard(0).append(entry(second, "a2"));
        ledger.shard(1).append(entry(second, "b1"));
        ledger.shard(0).append(entry(first, "a3"));
        EXPECT_EQ(ledger.lost_lines(), 0u);
    }  // the ledger writes what its batches hold as it stops
    const auto ids = [](const std::filesystem::path& file) {
        std::vector<std::string> found;
        for (const std::string& line : testing::split_lines(testing::read_file(file))) {
            const auto start = line.find(R"("id":")") + 6;
            found.push_back(line.substr(start, line.find('"', start) - start));
        }
        return found;
    };
    EXPECT_EQ(ids(Ledger::file_name(dir.path().string(), first)), (std::vector<std::string>{"a1", "a3"}));
    EXPECT_EQ(ids(Ledger::file_name(dir.path().string(), second)), (std::vector<std::string>{"a2", "b1"}));
}

// The ledger's folder and files are this user's alone whatever the umask, and a folder removed
// while the ledger runs is made again for the next lines.
TEST(Ledger, KeepsItsFilesPrivateAndMakesItsFolderAgain) {
    const testing::TempDir dir;
    const std::string folder = (dir.path() / "state" / "tovarlen").string();
    const sys_days day{year{2026} / 12 / 1};
    LedgerEntry entry;
    entry.time = day + 1h;
    const auto mode = [](const std::string& path) {
        struct stat status {};
        return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0u;
    };
    const mode_t saved = ::umask(022);
    {
        Ledger ledger(folder, 1);
        entry.id = "first";
        ledger.shard(0).append(entry);
        for (int i = 0; i < 100 && !std::filesystem::exists(Ledger::file_name(folder, day)); ++i) {
            std::this_thread::sleep_for(20ms);
        }
        std::filesystem::remove_all(dir.path() / "state");
        entry.id = "second";
        ledger.shard(0).append(entry);
        EXPECT_EQ(ledger.lost_lines(), 0u);
    }
    ::umask(saved);
    const std::string text = testing::read_file(Ledger::file_name(folder, day));
    EXPECT_EQ(text.find(R"("id":"first")"), std::string::npos);
    EXPECT_NE(text.find(R"("id":"second")"), std::string::npos);
    EXPECT_EQ(mode(Ledger::file_name(folder, day)), 0600u);
    EXPECT_EQ(mode(folder), 0700u);
    EXPECT_EQ(mode((dir.path() / "state").string()), 0700u);
}

}  // namespace
}  // namespace tovarlen
