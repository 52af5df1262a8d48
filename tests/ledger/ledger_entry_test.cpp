/*
 * Pins the exact JSON line written for a ledger entry: the order of its fields, the units and
 * precision of its numbers, and null where a fact is unknown. Entries go through line_of, which
 * appends to a batch and hands back only the added text. The time zone test also checks that the
 * line and the day's file name agree on the date.
 */
#include "ledger/ledger_entry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "ledger/ledger.hpp"

namespace tovarlen {
namespace {

using namespace std::chrono_literals;

// The entry's line, as appended after a line a batch already holds.
std::string line_of(const LedgerEntry& entry) {
    const std::string earlier = "{\"earlier\":1}\n";
    std::string batch = earlier;
    append_ledger_line(batch, entry);
    // Appending must leave the earlier text alone; the cut below relies on it, as it drops that
    // many bytes from the front.
    EXPECT_TRUE(batch.starts_with(earlier));
    return batch.substr(earlier.size());
}

TEST(LedgerLine, HoldsEveryFactAndNoText) {
    LedgerEntry entry;
    entry.time = std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + 14h + 3min + 5s + 123456us;
    entry.id = "0a1b2c3d-1-2f";
    entry.endpoint = Endpoint::Messages;
    entry.route = Route::Remote;
    entry.status = 200;
    entry.stream = true;
    entry.model_asked = "claude-3-5-haiku";
    entry.model_routed = "m\"1";
    entry.model_reported = "m1-2026";
    entry.upstream = "team";
    entry.back_end_request_id = "req_1";
    entry.tokens = TokenKinds{10, 6, 4, 0};
    entry.pricing = PriceClass::Priced;
    // Cost is held in trillionths of a dollar: 123,456,000 of them are written as 0.000123456.
    entry.cost = 123'456'000;
    // Durations are held in microseconds and written as milliseconds with three decimals, so
    // 12,345 becomes 12.345 and the 1,500 below becomes 1.500.
    entry.duration = 12'345us;
    entry.first_byte = 1'002us;
    entry.translated = true;
    entry.back_end_protocol = Protocol::Chat;
    // The values go in by position, with the attempt's duration before the time it waited.
    // Swapping those two fields would still compile and show up only in the text below.
    entry.attempts = {{"m\"1", "local", std::nullopt, "connect", 1'500us, 0us},
                      {"m\"1", "team", 200, std::nullopt, 10'000us, 250'000us}};
    EXPECT_EQ(line_of(entry),
              R"({"time":"2026-12-17T14:03:05.123Z","id":"0a1b2c3d-1-2f","endpoint":"messages","route":"remote",)"
              R"("status":200,"stream":true,"model_asked":"claude-3-5-haiku","model_routed":"m\"1",)"
              R"("model_reported":"m1-2026","upstream":"team","back_end_request_id":"req_1",)"
              R"("tokens":{"fresh_input":10,"output":6,"cache_read":4,"cache_write":0},"pricing":"priced",)"
              R"("cost_usd":0.000123456,"duration_ms":12.345,"first_byte_ms":1.002,"stream_broke":false,)"
              R"("client_left":false,"translated":true,"back_end_protocol":"chat","attempts":[)"
              R"({"model":"m\"1","upstream":"local","status":null,"error":"connect","duration_ms":1.500,"waited_ms":0.000},)"
              R"({"model":"m\"1","upstream":"team","status":200,"error":null,"duration_ms":10.000,"waited_ms":250.000}]})"
              "\n");

    // A request refused before it was routed: no route, tokens or cost; unknown, not 0.
    LedgerEntry refused;
    refused.time = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2};
    refused.id = "x";
    refused.status = 413;
    // Not all defaults are null: the endpoint falls back to chat, the duration to 0.000, the flags
    // to false and the attempts to an empty list.
    EXPECT_EQ(line_of(refused),
              R"({"time":"2026-01-02T00:00:00.000Z","id":"x","endpoint":"chat","route":null,"status":413,)"
              R"("stream":false,"model_asked":null,"model_routed":null,"model_reported":null,"upstream":null,)"
              R"("back_end_request_id":null,"tokens":null,"pricing":null,"cost_usd":null,"duration_ms":0.000,)"
              R"("first_byte_ms":null,"stream_broke":false,"client_left":false,"translated":false,)"
              R"("back_end_protocol":null,"attempts":[]})"
              "\n");
}

// The line's time and the day's file are UTC whatever the machine's time zone: at 20:00 UTC it is
// already the next day at UTC+5:30.
TEST(LedgerLine, TimesAreUtcInAnyTimeZone) {
    const char* const zone = std::getenv("TZ");
    // Copied because setenv may invalidate the text that getenv points to.
    const std::string saved = zone != nullptr ? zone : "";
    ::setenv("TZ", "IST-5:30", 1);
    ::tzset();
    LedgerEntry entry;
    entry.time = std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + 20h + 999ms;
    // Both texts are made while the zone is changed, and checked once it has been put back.
    const std::string line = line_of(entry);
    const std::string file = Ledger::file_name("d", std::chrono::floor<std::chrono::days>(entry.time));
    // An unset TZ must be unset again, not set to the empty copy, because an empty TZ means UTC
    // rather than the system's zone.
    if (zone != nullptr) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
    EXPECT_TRUE(line.starts_with(R"({"time":"2026-12-17T20:00:00.999Z",)")) << line;
    EXPECT_EQ(file, "d/usage-2026-12-17.jsonl");
}

}  // namespace
}  // namespace tovarlen
