#include "ledger/ledger.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tovarlen
