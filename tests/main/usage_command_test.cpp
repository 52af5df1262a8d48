// `tovarlen usage` over a ledger of the tests' own: groups, totals, the local comparison, a
// truncated last line, as a table and as JSON.

#include "main/usage_command.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/ledger_lines.hpp"
#include "support/test_files.hpp"

namespace tovarlen {
namespace {

using testing::ledger_line;

class UsageCommand : public ::testing::Test {
protected:
    UsageCommand() {
        write("usage-2026-11-30.jsonl",
              ledger_line("2026-11-30T23:00:00.000Z", "chat", "\"remote\"", "\"m1\"",
                   R"({"fresh_input":1000,"output":10,"cache_read":0,"cache_write":0})", "priced", "0.5"));
        write("usage-2026-12-01.jsonl",
              ledger_line("2026-12-01T10:00:00.000Z", "messages", "\"remote\"", "\"m1\"",
                   R"({"fresh_input":100,"output":20,"cache_read":30,"cache_write":5})", "priced", "0.0000001", 3) +
                  ledger_line("2026-12-01T10:01:00.000Z", "chat", "\"local\"", "\"qwen\"",
                       R"({"fresh_input":2000000,"output":1000000,"cache_read":0,"cache_write":0})", "local", "0") +
                  ledger_line("2026-12-01T10:02:00.000Z", "responses", "\"remote\"", "\"gpt-x\"",
                       R"({"fresh_input":7,"output":3,"cache_read":0,"cache_write":0})", "unpriced", "null") +
                  ledger_line("2026-12-01T10:03:00.000Z", "chat", "null", "null", "null", "unpriced", "null"));
        // The day's last line was cut short.
        write("usage-2026-12-02.jsonl",
              ledger_line("2026-12-02T08:00:00.000Z", "embeddings", "\"remote\"", "\"m1\"",
                   R"({"fresh_input":4,"output":0,"cache_read":0,"cache_write":0})", "priced", "0.000012") +
                  R"({"time":"2026-12-02T08:00:01.000Z","id":"i","endp)");
        write("notes.txt", "not a ledger file\n");
        config_.usage.dir = dir_.path().string();
        config_.prices = {{"m*", Price{5'000'000}, Price{10'000'000}, std::nullopt, std::nullopt}};
    }

    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir_.path() / name, std::ios::binary) << text;
    }

    UsageReport report(UsageGrouping grouping, std::chrono::sys_days since,
                       std::optional<std::string> compare = std::nullopt) {
        auto read = read_usage(dir_.path().string(), since, grouping, config_.prices, compare);
        EXPECT_TRUE(read.has_value()) << (read ? "" : read.error());
        return read ? *read : UsageReport{};
    }

    testing::TempDir dir_;
    Config config_;
};

constexpr std::chrono::sys_days kDecember1{std::chrono::year{2026} / 12 / 1};

TEST_F(UsageCommand, ATableWithATotalRow) {
    EXPECT_EQ(usage_table(report(UsageGrouping::Model, kDecember1, "m1"), UsageGrouping::Model),
              "model   requests  fresh input   output  cache read  cache write  cost (USD)  unpriced  failovers\n"
              "(none)         1            0        0           0            0    unpriced         1          0\n"
              "gpt-x          1            7        3           0            0    unpriced         1          0\n"
              "m1             2          104       20          30            5  $0.0000121         0          1\n"
              "qwen           1      2000000  1000000           0            0       local         0          0\n"
              "------------------------------------------------------------------------------------------------\n"
              "total          5      2000111  1000023          30            5  $0.0000121         2          1\n"
              "\n"
              "The local model answered 1 requests (2000000 fresh input, 1000000 output, 0 cache read and 0 cache "
              "write tokens); at the prices of m1 they would have cost $20.\n");
}

TEST_F(UsageCommand, JsonForScriptsFromAnyDayOn) {
    EXPECT_EQ(usage_json(report(UsageGrouping::Day, std::chrono::sys_days{}), UsageGrouping::Day, std::nullopt),
              R"({"by":"day","since":null,"groups":[)"
              R"({"day":"2026-11-30","requests":1,"fresh_input":1000,"output":10,"cache_read":0,)"
              R"("cache_write":0,"usd":0.5,"unpriced_requests":0,"failovers":0},)"
              R"({"day":"2026-12-01","requests":4,"fresh_input":2000107,"output":1000023,)"
              R"("cache_read":30,"cache_write":5,"usd":0.0000001,"unpriced_requests":2,"failovers":1},)"
              R"({"day":"2026-12-02","requests":1,"fresh_input":4,"output":0,"cache_read":0,)"
              R"("cache_write":0,"usd":0.000012,"unpriced_requests":0,"failovers":0}],)"
              R"("total":{"requests":6,"fresh_input":2001111,"output":1000033,"cache_read":30,)"
              R"("cache_write":5,"usd":0.5000121,"unpriced_requests":2,"failovers":1},"unread_lines":1})"
              "\n");
    EXPECT_EQ(report(UsageGrouping::Endpoint, kDecember1).cut_lines, 1u);
}

// Every line that cannot be read is counted, whatever the reason, and said once with why.
TEST_F(UsageCommand, EveryUnreadableLineIsCountedAndSaid) {
    const std::string good = ledger_line("2026-12-05T00:00:00.000Z", "chat", "\"remote\"", "\"m1\"",
                                         R"({"fresh_input":1,"output":1,"cache_read":0,"cache_write":0})", "priced", "0");
    const auto with_tokens = [](const std::string& tokens) {
        return ledger_line("2026-12-05T00:00:01.000Z", "chat", "\"remote\"", "\"m1\"", tokens, "priced", "0");
    };
    write("usage-2026-12-05.jsonl",
          good + "not json\n" + R"({"id":"no time","endpoint":"chat"})" "\n" +
              R"({"time":"2026-12-05T00:00:02.000Z","id":"no endpoint"})" "\n" +
              with_tokens(R"({"fresh_input":-1,"output":1,"cache_read":0,"cache_write":0})") +
              with_tokens(R"({"fresh_input":1.5,"output":1,"cache_read":0,"cache_write":0})") +
              with_tokens(R"({"fresh_input":99999999999999999999999,"output":1,"cache_read":0,"cache_write":0})") +
              std::string(70 * 1024, 'x') + "\n" + good + R"({"time":"2026-12-05T)");
    const UsageReport read = report(UsageGrouping::Model, std::chrono::sys_days{std::chrono::year{2026} / 12 / 5});
    EXPECT_EQ(read.total.requests, 2u);
    EXPECT_EQ(read.malformed_lines, 6u);
    EXPECT_EQ(read.long_lines, 1u);
    EXPECT_EQ(read.cut_lines, 1u);
    EXPECT_EQ(unread_lines_note(read),
              "could not read 8 lines of the ledger's files, left out of the totals: 6 not ledger lines (not JSON, a "
              "time or endpoint missing, or a count that is not a whole number), 1 cut short, 1 longer than any "
              "ledger line");
    EXPECT_NE(usage_json(read, UsageGrouping::Model, std::nullopt).find(R"("unread_lines":8})"), std::string::npos);
}

// Names from the ledger reach the terminal as text: escapes, line breaks, C1 controls and broken
// UTF-8 show as \xNN (a backslash too, so that every escape shown stands for a byte), and columns
// line up by characters. JSON keeps the names exact.
TEST_F(UsageCommand, NamesFromTheLedgerCannotDriveTheTerminal) {
    const testing::TempDir dir;
    std::ofstream(dir.path() / "usage-2026-12-03.jsonl", std::ios::binary)
        << ledger_line("2026-12-03T00:00:00.000Z", "chat", "\"remote\"",
                "\"\\u001b[2J\\u001b[H\\ntotal 9 9\\u009b31m\\\\x1b\u00e9\"",
                R"({"fresh_input":1,"output":2,"cache_read":0,"cache_write":0})", "unpriced", "null");
    const auto read = read_usage(dir.path().string(), kDecember1, UsageGrouping::Model, {}, std::nullopt);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(usage_table(*read, UsageGrouping::Model),
              "model                                          requests  fresh input  output  cache read  cache write  "
              "cost (USD)  unpriced  failovers\n"
              "\\x1b[2J\\x1b[H\\x0atotal 9 9\\xc2\\x9b31m\\x5cx1b\u00e9         1            1       2           0  "
              "          0    unpriced         1          0\n"
              "-----------------------------------------------------------------------------------------------------"
              "---------------------------------\n"
              "total                                                 1            1       2           0            0  "
              "  unpriced         1          0\n");
    EXPECT_NE(usage_json(*read, UsageGrouping::Model, std::nullopt)
                  .find("\"model\":\"\\u001b[2J\\u001b[H\\ntotal 9 9\xc2\x9b" "31m\\\\x1b\u00e9\""),
              std::string::npos);
}

TEST_F(UsageCommand, ComparingNeedsAPricedModel) {
    const auto read = read_usage(dir_.path().string(), kDecember1, UsageGrouping::Route, config_.prices, "gpt-x");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "no price matches the model gpt-x: add one to `prices` in the configuration");
}

}  // namespace
}  // namespace tovarlen
