/*
 * Pins the JSON text that Stats::report builds from recorded counters, a request count and a
 * Config. Whole strings are compared, so key order, spacing and number format are part of what is
 * tested. Operations run on a fresh Stats, and report_text supplies the expected text by wrapping
 * the llm, remote and per-model groups in the fixed parts that report_config() determines. Further
 * tests cover model order, costs by model and route, merging one record into another and the list
 * of upstreams; the last one reads the per-model counters directly.
 */
#include "accounting/stats.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tovarlen {
namespace {

// Expected llm group when a case sends nothing down the local route. Keys are in alphabetical
// order without spaces, because text is compared and not parsed JSON.
constexpr const char* kZeroLlm =
    R"({"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,"stream_output_tokens":0,)"
    R"("stream_requests":0,"total_tokens":0})";
// The remote group at zero. It has keys the llm group lacks: bypass_requests, stream_mid_errors,
// and totals that add the plain and the stream counts.
constexpr const char* kZeroRemote =
    R"({"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,)"
    R"("stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,"total_input_tokens":0,)"
    R"("total_output_tokens":0,"total_tokens":0})";

// These values and the literals in report_text depend on each other: a flag or URL changed here
// must be changed there too. The two flags differ, so a report that swapped them would not match.
Config report_config() {
    Config config;
    config.image_pipeline.enabled = false;
    config.tool_execution.enabled = true;
    config.llm.endpoint = "http://127.0.0.1:9/local/chat";
    config.server.upstream_url = "https://up.example/v1";
    return config;
}

// The whole report for `report_config()` around the given groups.
std::string report_text(const std::string& llm, const std::string& remote, const std::string& per_model,
                        std::uint64_t requests_processed) {
    // The groups are spliced in as ready JSON, so a record without models is passed as the text
    // {}. cost, local and upstreams are fixed in their empty forms, which limits this helper to
    // records and configs that have none of them.
    return R"({"cost":{},"image_pipeline_enabled":false,"llm":)" + llm +
           R"(,"local":{"input_tokens_estimated":0,"requests":0},"local_llm":"http://127.0.0.1:9/local/chat",)"
           R"("per_model":)" +
           per_model + R"(,"remote":)" + remote + R"(,"requests_processed":)" + std::to_string(requests_processed) +
           R"(,"tool_execution_enabled":true,"upstream":"https://up.example/v1","upstreams":[]})";
}

// Spells out the whole report instead of using report_text, so a mistake in that helper cannot
// hide here. Groups without any counts are still written, with their zeros, as {} or as [].
TEST(StatsReport, FreshRecordIsAllZero) {
    const Stats stats;
    EXPECT_EQ(stats.report(0, report_config()),
              R"({"cost":{},"image_pipeline_enabled":false,"llm":{"input_tokens":0,"output_tokens":0,"requests":0,)"
              R"("stream_input_tokens":0,"stream_output_tokens":0,"stream_requests":0,"total_tokens":0},)"
              R"("local":{"input_tokens_estimated":0,"requests":0},"local_llm":"http://127.0.0.1:9/local/chat",)"
              R"("per_model":{},"remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,)"
              R"("stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,)"
              R"("total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},"requests_processed":0,)"
              R"("tool_execution_enabled":true,"upstream":"https://up.example/v1","upstreams":[]})");
    EXPECT_TRUE(stats.per_model().empty());
}

// Flips both flags of report_config() and uses texts that need JSON escaping, a quote in one URL
// and a backslash in the other.
TEST(StatsReport, BooleansAndTextsMirrorConfiguration) {
    Config config;
    config.image_pipeline.enabled = true;
    config.tool_execution.enabled = false;
    config.llm.endpoint = "http://l/\"q\"";
    config.server.upstream_url = "http://u\\v1";
    // The largest 64-bit unsigned value, 2^64 - 1; a detour through a signed integer or a double
    // would change its digits.
    const std::string report = Stats().report(18'446'744'073'709'551'615u, config);
    EXPECT_TRUE(report.starts_with(R"({"cost":{},"image_pipeline_enabled":true,"llm":)")) << report;
    EXPECT_NE(report.find(R"("local_llm":"http://l/\"q\"","per_model")"), std::string::npos) << report;
    EXPECT_NE(report.find(R"("requests_processed":18446744073709551615,"tool_execution_enabled":false,)"
                          R"("upstream":"http://u\\v1","upstreams":[]})"),
              std::string::npos)
        << report;
}

// Compares the whole report after each case, so a counter that moves in the wrong group fails just
// as one that does not move at all.
TEST(StatsReport, EachOperationUpdatesItsGroupAndModel) {
    struct Case {
        std::string label;
        std::function<void(Stats&)> record;
        std::string llm;
        std::string remote;
        std::string per_model;
    };
    const Case cases[] = {
        {"local request 30/5",
         [](Stats& s) { s.record_llm("m", 30, 5); },
         R"({"input_tokens":30,"output_tokens":5,"requests":1,"stream_input_tokens":0,"stream_output_tokens":0,)"
         R"("stream_requests":0,"total_tokens":35})",
         kZeroRemote,
         R"({"m":{"input_tokens":30,"output_tokens":5,"requests":1,"stream_requests":0,"total_tokens":35}})"},
        {"bypass 10/2",
         [](Stats& s) {
             // A bypass is booked in two steps, first the request and then its tokens. The remote
             // group raises bypass_requests and leaves requests at 0, yet the model entry counts
             // it under requests. The 10 and 2 tokens go into the plain remote counters, not the
             // stream ones.
             s.record_bypass("m");
             s.add_bypass_usage("m", 10, 2);
         },
         kZeroLlm,
         R"({"bypass_requests":1,"input_tokens":10,"output_tokens":2,"requests":0,"stream_input_tokens":0,)"
         R"("stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,"total_input_tokens":10,)"
         R"("total_output_tokens":2,"total_tokens":12})",
         R"({"m":{"input_tokens":10,"output_tokens":2,"requests":1,"stream_requests":0,"total_tokens":12}})"},
        {"remote stream 7/3",
         [](Stats& s) {
             // A stream's 7 and 3 tokens go into the stream counters and leave input_tokens and
             // output_tokens at 0. The totals and the model entry include them: 7 + 3 = 10.
             s.record_stream("m");
             s.add_stream_usage("m", false, 7, 3);
         },
         kZeroLlm,
         R"({"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":7,)"
         R"("stream_mid_errors":0,"stream_output_tokens":3,"stream_requests":1,"total_input_tokens":7,)"
         R"("total_output_tokens":3,"total_tokens":10})",
         R"({"m":{"input_tokens":7,"output_tokens":3,"requests":0,"stream_requests":1,"total_tokens":10}})"},
        {"local stream 20/4 that then breaks",
         [](Stats& s) {
             s.record_llm_stream("m");
             // The flag picks the group: true books the usage under llm, false under remote. It
             // has to agree with the call that recorded the stream, or request and tokens end up
             // in different groups.
             s.add_stream_usage("m", true, 20, 4);
             // The break is counted in the remote group although the stream was local, since the
             // llm group has no such key. The 24 tokens already booked stay.
             s.add_stream_mid_error();
         },
         R"({"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":20,"stream_output_tokens":4,)"
         R"("stream_requests":1,"total_tokens":24})",
         R"({"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,)"
         R"("stream_mid_errors":1,"stream_output_tokens":0,"stream_requests":0,"total_input_tokens":0,)"
         R"("total_output_tokens":0,"total_tokens":0})",
         R"({"m":{"input_tokens":20,"output_tokens":4,"requests":0,"stream_requests":1,"total_tokens":24}})"},
        {"remote requests add up per model",
         [](Stats& s) {
             // For m this gives 100 + 1 = 101 in and 40 + 2 = 42 out over two requests. n brings
             // no tokens but still gets an entry with one request, so the remote group counts
             // three.
             s.record_remote("m", 100, 40);
             s.record_remote("m", 1, 2);
             s.record_remote("n", 0, 0);
         },
         kZeroLlm,
         R"({"bypass_requests":0,"input_tokens":101,"output_tokens":42,"requests":3,"stream_input_tokens":0,)"
         R"("stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,"total_input_tokens":101,)"
         R"("total_output_tokens":42,"total_tokens":143})",
         R"({"m":{"input_tokens":101,"output_tokens":42,"requests":2,"stream_requests":0,"total_tokens":143},)"
         R"("n":{"input_tokens":0,"output_tokens":0,"requests":1,"stream_requests":0,"total_tokens":0}})"},
        {"stream usage alone creates the entry",
         [](Stats& s) { s.add_stream_usage("late", false, 5, 6); },
         kZeroLlm,
         R"({"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":5,)"
         R"("stream_mid_errors":0,"stream_output_tokens":6,"stream_requests":0,"total_input_tokens":5,)"
         R"("total_output_tokens":6,"total_tokens":11})",
         R"({"late":{"input_tokens":5,"output_tokens":6,"requests":0,"stream_requests":0,"total_tokens":11}})"},
        {"mid error alone touches no model",
         [](Stats& s) {
             // The call takes no model name, so per_model stays {} however often it runs.
             s.add_stream_mid_error();
             s.add_stream_mid_error();
         },
         kZeroLlm,
         R"({"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,)"
         R"("stream_mid_errors":2,"stream_output_tokens":0,"stream_requests":0,"total_input_tokens":0,)"
         R"("total_output_tokens":0,"total_tokens":0})",
         "{}"},
        {"all routes, totals combine",
         [](Stats& s) {
             // The amounts are distinct powers of two, so a sum reveals which calls went into it:
             // the model's input 85 is 1 + 4 + 16 + 64, its output 170 is 2 + 8 + 32 + 128. The
             // remote total 240 is 16 + 32 + 64 + 128, without the local amounts.
             s.record_llm("m", 1, 2);
             s.record_llm_stream("m");
             s.add_stream_usage("m", true, 4, 8);
             s.record_remote("m", 16, 32);
             s.record_stream("m");
             s.add_stream_usage("m", false, 64, 128);
         },
         R"({"input_tokens":1,"output_tokens":2,"requests":1,"stream_input_tokens":4,"stream_output_tokens":8,)"
         R"("stream_requests":1,"total_tokens":15})",
         R"({"bypass_requests":0,"input_tokens":16,"output_tokens":32,"requests":1,"stream_input_tokens":64,)"
         R"("stream_mid_errors":0,"stream_output_tokens":128,"stream_requests":1,"total_input_tokens":80,)"
         R"("total_output_tokens":160,"total_tokens":240})",
         R"({"m":{"input_tokens":85,"output_tokens":170,"requests":2,"stream_requests":2,"total_tokens":255}})"},
    };
    for (const auto& c : cases) {
        Stats stats;
        c.record(stats);
        EXPECT_EQ(stats.report(1, report_config()), report_text(c.llm, c.remote, c.per_model, 1)) << c.label;
    }
}

// Order goes by raw bytes, not by locale or letter case: A is 0x41, B 0x42, _ 0x5F, a 0x61 and b
// 0x62. The two UTF-8 bytes after B are written unchanged, not as an escape.
TEST(StatsReport, ModelsInAscendingByteOrder) {
    Stats stats;
    for (const char* model : {"b", "A", "a", "B\xc3\xa9", "_"}) {
        stats.record_bypass(model);
    }
    const std::string entry = R"({"input_tokens":0,"output_tokens":0,"requests":1,"stream_requests":0,"total_tokens":0})";
    const std::string per_model = R"({"A":)" + entry + ",\"B\xc3\xa9\":" + entry + R"(,"_":)" + entry + R"(,"a":)" +
                                  entry + R"(,"b":)" + entry + "}";
    const std::string remote =
        R"({"bypass_requests":5,"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,)"
        R"("stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,"total_input_tokens":0,)"
        R"("total_output_tokens":0,"total_tokens":0})";
    EXPECT_EQ(stats.report(0, report_config()), report_text(kZeroLlm, remote, per_model, 0));
}

// Each model and route shows its tokens by kind and one of a price, "unpriced" or "local"; the
// routes in ascending order, sums exact, and a worker's record merges into another unchanged.
TEST(StatsReport, CostPerModelAndRoute) {
    Stats stats;
    // The four counts are fresh input, output, cache read and cache write, in that order, as the
    // expected text shows. The last argument is the cost in pico-dollars.
    stats.add_cost("paid", Route::Remote, {10, 20, 30, 40}, PriceClass::Priced, 1'500'000);
    // Same model and route as above, so both calls share one entry: tokens become 11, 22, 33 and
    // 44, and the cost 1,500,000 + 100,000,000,000,001 = 100,000,001,500,001, printed as
    // 100.000001500001 dollars.
    stats.add_cost("paid", Route::Remote, {1, 2, 3, 4}, PriceClass::Priced, 100'000'000'000'001);
    // A priced cost of zero prints as the number 0, which keeps it apart from the texts for local
    // and unpriced use.
    stats.add_cost("paid", Route::Fallback, {0, 1, 0, 0}, PriceClass::Priced, 0);
    stats.add_cost("mine", Route::Local, {5, 6, 0, 0}, PriceClass::Local, 0);
    stats.add_cost("who", Route::Bypass, {7, 8, 9, 0}, PriceClass::Unpriced, 0);
    const std::string expected =
        R"({"cost":{"mine":{"local":{"cache_read_tokens":0,"cache_write_tokens":0,"fresh_input_tokens":5,)"
        R"("output_tokens":6,"usd":"local"}},)"
        R"("paid":{"fallback":{"cache_read_tokens":0,"cache_write_tokens":0,"fresh_input_tokens":0,)"
        R"("output_tokens":1,"usd":0},)"
        R"("remote":{"cache_read_tokens":33,"cache_write_tokens":44,"fresh_input_tokens":11,"output_tokens":22,)"
        R"("usd":100.000001500001}},)"
        R"("who":{"bypass":{"cache_read_tokens":9,"cache_write_tokens":0,"fresh_input_tokens":7,"output_tokens":8,)"
        R"("usd":"unpriced"}}},"image_pipeline_enabled")";
    EXPECT_TRUE(stats.report(0, report_config()).starts_with(expected)) << stats.report(0, report_config());

    Stats merged;
    // Merging into an empty record must carry over tokens, amounts and price classes alike, so
    // both reports have to be equal as text.
    merged.add(stats);
    EXPECT_EQ(merged.report(0, report_config()), stats.report(0, report_config()));
}

TEST(StatsReport, UpstreamsInFileOrderWithoutKeys) {
    Config config = report_config();
    config.upstreams = {
        {.name = "first", .url = "https://one.example/v1", .api_key = "secret-one", .models = {"m1", "m2"}},
        {.name = "sec\"ond", .url = "http://two.example"},
        {.name = "third", .url = "http://three.example", .api_key = "", .models = {"m3"}},
    };
    const std::string report = Stats().report(0, config);
    // A key appears as the has_api_key flag alone. The closing brace is part of the tail, so
    // upstreams must also be the last key of the report.
    const std::string expected_tail =
        R"("upstreams":[{"has_api_key":true,"models":["m1","m2"],"name":"first","url":"https://one.example/v1"},)"
        R"({"has_api_key":false,"models":[],"name":"sec\"ond","url":"http://two.example"},)"
        R"({"has_api_key":true,"models":["m3"],"name":"third","url":"http://three.example"}]})";
    EXPECT_TRUE(report.ends_with(expected_tail)) << report;
    // The tail check leaves the front of the report open; this search covers all of it.
    EXPECT_EQ(report.find("secret-one"), std::string::npos);
}

// Reads the counters without the JSON in between. One remote and one local stream meet in
// stream_requests = 2, while the bypass alone makes up requests = 1.
TEST(Stats, PerModelCountersMatchOperations) {
    Stats stats;
    stats.record_bypass("m");
    stats.add_bypass_usage("m", 3, 4);
    stats.record_stream("m");
    stats.record_llm_stream("m");
    stats.record_llm("other", 1, 1);
    // Ends the test if an entry is missing, since at() below would throw.
    ASSERT_EQ(stats.per_model().size(), 2u);
    const ModelStats& m = stats.per_model().at("m");
    EXPECT_EQ(m.requests, 1u);
    EXPECT_EQ(m.input_tokens, 3u);
    EXPECT_EQ(m.output_tokens, 4u);
    EXPECT_EQ(m.stream_requests, 2u);
}

}  // namespace
}  // namespace tovarlen
