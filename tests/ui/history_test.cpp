// The dashboard's history over a ledger of the tests' own: sums per day and model, per hour and
// route, what the local answers would have cost at a chosen model's prices, and the query's rules.

#include "ui/history.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>

#include "support/ledger_lines.hpp"
#include "support/test_files.hpp"

namespace tovarlen::ui {
namespace {

namespace json = boost::json;
using testing::ledger_line;

// Stands in for the current day, so the windows below don't depend on the clock.
constexpr std::chrono::sys_days kDecember2{std::chrono::year{2026} / 12 / 2};
// Exactly a million input tokens, so a line's cost at some model equals that model's input price
// per million.
constexpr std::string_view kTokens = R"({"fresh_input":1000000,"output":0,"cache_read":0,"cache_write":0})";

// Each test gets a fresh directory with three days of ledger files and one price, and reads them
// back through history.
class History : public ::testing::Test {
protected:
    History() {
        // Six days before the 2nd: outside a week that ends on the 2nd.
        write("usage-2026-11-25.jsonl", ledger_line("2026-11-25T10:00:00.000Z", "chat", "\"remote\"", "\"m1\"",
                                                    std::string(kTokens), "priced", "5"));
        // The trailing 2 on the m1 line is what shows up as one failover in the day's sums. Both
        // lines fall in the hour 22.
        write("usage-2026-12-01.jsonl",
              ledger_line("2026-12-01T22:10:00.000Z", "chat", "\"remote\"", "\"m1\"", std::string(kTokens), "priced",
                          "5", 2) +
                  ledger_line("2026-12-01T22:50:00.000Z", "chat", "\"local\"", "\"qwen\"", std::string(kTokens),
                              "local", "0"));
        // The second line has neither route nor model, and appears in the sums as "(refused)" and
        // "(none)".
        write("usage-2026-12-02.jsonl",
              ledger_line("2026-12-02T01:00:00.000Z", "messages", "\"local\"", "\"qwen\"", std::string(kTokens),
                          "local", "0") +
                  ledger_line("2026-12-02T01:30:00.000Z", "chat", "null", "null", "null", "unpriced", "null"));
        // The pattern covers m1 but not qwen. Prices are in millionths of a dollar, so 5'000'000
        // is the $5 that compared_usd shows below.
        prices_ = {{"m*", Price{5'000'000}, Price{10'000'000}, std::nullopt, std::nullopt}};
    }

    // Opening the stream truncates, so writing a name again replaces that day's file. The
    // temporary closes at the end of the statement, so the text is on disk before anything reads
    // it.
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir_.path() / name, std::ios::binary) << text;
    }

    json::object history(int days, std::optional<std::string> compare = std::nullopt) {
        auto body = history_json(dir_.path().string(), prices_, {kDecember2, days, std::move(compare)});
        // EXPECT is used because ASSERT can't return from a function that yields a value. After a
        // failure the caller gets an empty object.
        EXPECT_TRUE(body.has_value()) << (body ? "" : body.error());
        return body ? json::parse(*body).as_object() : json::object{};
    }

    testing::TempDir dir_;
    std::vector<PriceConfig> prices_;
};

TEST_F(History, SumsPerDayAndModelAndPerHourAndRoute) {
    // Seven days ending on the 2nd begin on November 26, so the line of the 25th is left out.
    const json::object week = history(7, "m1");
    EXPECT_EQ(week.at("today"), json::value("2026-12-02"));
    EXPECT_EQ(week.at("compare"), json::value("m1"));
    const json::array& days = week.at("days").as_array();
    ASSERT_EQ(days.size(), 4u);  // in order of day, then model
    const auto day = [&](std::size_t i, std::string_view key) { return days[i].as_object().at(key); };
    EXPECT_EQ(day(0, "day"), json::value("2026-12-01"));
    EXPECT_EQ(day(0, "model"), json::value("m1"));
    EXPECT_EQ(day(0, "cost_usd"), json::value(5));
    EXPECT_EQ(day(0, "failovers"), json::value(1));
    EXPECT_EQ(day(1, "model"), json::value("qwen"));
    EXPECT_EQ(day(1, "local_requests"), json::value(1));
    EXPECT_EQ(day(1, "compared_usd"), json::value(5));  // a million input tokens at $5 a million
    EXPECT_EQ(day(2, "day"), json::value("2026-12-02"));
    // "(none)" comes before "qwen" because a parenthesis sorts below the letters; "(refused)"
    // leads its hour for the same reason.
    EXPECT_EQ(day(2, "model"), json::value("(none)"));
    EXPECT_EQ(day(2, "unpriced_requests"), json::value(1));
    EXPECT_EQ(day(3, "fresh_input"), json::value(1000000));

    // Hours since yesterday began, per route.
    EXPECT_EQ(week.at("hours"), json::parse(R"([{"hour":"2026-12-01T22","route":"local","requests":1},)"
                                            R"({"hour":"2026-12-01T22","route":"remote","requests":1},)"
                                            R"x({"hour":"2026-12-02T01","route":"(refused)","requests":1},)x"
                                            R"({"hour":"2026-12-02T01","route":"local","requests":1}])"));

    EXPECT_EQ(history(1).at("days").as_array().size(), 2u);  // today alone
    EXPECT_EQ(history(8).at("days").as_array().size(), 5u);  // the 25th too
}

// A ledger with many names (a program that sends a new one each time) still gives a small answer:
// each day's twelve costliest models, the others summed as one.
TEST_F(History, ADaysModelsBeyondTwelveAreSummedAsOne) {
    std::string lines;
    // Model x100 costs 1 and x139 costs 40, so order by name is also order by cost.
    for (int i = 0; i < 40; ++i) {
        lines += ledger_line("2026-12-02T03:00:00.000Z", "chat", "\"remote\"", "\"x" + std::to_string(100 + i) + "\"",
                             std::string(kTokens), "priced", std::to_string(i + 1));
    }
    // Replaces the fixture's file for the 2nd, so these forty lines are the whole day.
    write("usage-2026-12-02.jsonl", lines);
    const json::array days = history(1).at("days").as_array();
    // Eleven named rows and one sum. Costs 30 to 40 belong to x129 to x139, which leaves 29
    // models. The sum stands last although its parenthesis would sort first by name.
    ASSERT_EQ(days.size(), 12u);
    EXPECT_EQ(days[0].at("model"), json::value("x129"));  // the costliest eleven, by name
    EXPECT_EQ(days[10].at("model"), json::value("x139"));
    EXPECT_EQ(days[11].at("model"), json::value("(other models)"));
    EXPECT_EQ(days[11].at("requests"), json::value(29));
    EXPECT_EQ(days[11].at("cost_usd"), json::value(435));  // 1 + 2 + ... + 29
}

TEST_F(History, WithoutALedgerTheListsAreEmpty) {
    // No ledger configured is a valid state, not an error, and the answer says so in its ledger
    // member.
    auto body = history_json(std::nullopt, prices_, {kDecember2, 7, std::nullopt});
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(json::parse(*body).at("ledger"), json::value(false));
    EXPECT_TRUE(json::parse(*body).at("days").as_array().empty());

    // A directory that does not exist yet also gives a successful answer with empty lists.
    body = history_json((dir_.path() / "not-yet").string(), prices_, {kDecember2, 7, std::nullopt});
    ASSERT_TRUE(body.has_value());
    EXPECT_TRUE(json::parse(*body).at("hours").as_array().empty());

    // The ledger is there, but "m*" does not match qwen, so the comparison is refused as a whole
    // instead of showing zero costs.
    body = history_json(dir_.path().string(), prices_, {kDecember2, 7, "qwen"});
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error(), "no price matches the model qwen");
}

TEST(HistoryQuery, DaysWithinAMonthAndAWellEncodedModel) {
    struct Case {
        std::string_view target;
        std::optional<int> days;  // none: refused
        std::optional<std::string> compare = std::nullopt;
    };
    // Without days the window is 7, and 1 and 31 are the accepted ends. The number must fill the
    // whole value and fit an int. In compare, %2F becomes a slash and a plus a space, an empty
    // value means no comparison, and a broken escape refuses the query.
    const Case cases[] = {
        {"/ui/history", 7},
        {"/ui/history?days=1", 1},
        {"/ui/history?days=31&compare=openai%2Fgpt-4o+mini", 31, "openai/gpt-4o mini"},
        {"/ui/history?compare=&days=3", 3},
        {"/ui/history?other=1&days=2", 2},
        {"/ui/history?days=0", std::nullopt},
        {"/ui/history?days=32", std::nullopt},
        {"/ui/history?days=7x", std::nullopt},
        {"/ui/history?days=", std::nullopt},
        {"/ui/history?days=-1", std::nullopt},
        {"/ui/history?days=99999999999", std::nullopt},
        {"/ui/history?compare=%zz", std::nullopt},
        {"/ui/history?compare=a%2", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto query = parse_history_query(c.target, kDecember2);
        // Must stop on a mismatch, since the lines below read c.days as if it were present.
        ASSERT_EQ(query.has_value(), c.days.has_value()) << c.target;
        if (query) {
            EXPECT_EQ(query->days, *c.days) << c.target;
            EXPECT_EQ(query->compare, c.compare) << c.target;
            EXPECT_EQ(query->today, kDecember2);
        }
    }
}

}  // namespace
}  // namespace tovarlen::ui
