#include "exchange/exchange_record.hpp"

#include <gtest/gtest.h>

#include "support/no_back_end.hpp"

namespace tovarlen {
namespace {

using testing::NoBackEnd;

class Record : public ::testing::Test {
protected:
    Record() {
        // "m*" at 10 dollars a million fresh input tokens and 1 a million cache reads.
        config_.prices = {{"m*", Price{10'000'000}, Price{0}, Price{1'000'000}, std::nullopt}};
        app_ = std::make_unique<AppState>(AppState::create(config_, 1));
        context_ = std::make_unique<WorkerContext>(WorkerContext{*app_, back_end_, app_->counters->shard(0)});
    }

    Decision decision(Endpoint endpoint, std::string model, bool stream) const {
        Decision decided;
        decided.booking = {endpoint, Route::Remote, model, stream};
        decided.client_model = model;
        decided.asked_model = std::move(model);
        decided.back_end = std::string(kDefaultBackEnd);
        return decided;
    }

    std::string metrics() const { return app_->counters->metrics({}); }

    Config config_;
    NoBackEnd back_end_;
    std::unique_ptr<AppState> app_;
    std::unique_ptr<WorkerContext> context_;
};

ScanResult usage(TokenCounts counts) {
    return {.usage = counts};
}

// A stream is priced once, from its latest totals: a cache read reported after the prompt's count
// leaves 100 fresh tokens and 900 cached ones ($0.0019), not 1000 fresh ones and then 900 cached
// ones ($0.0109). Its tokens still count as they arrive.
TEST_F(Record, AStreamIsPricedFromItsLatestTotals) {
    ExchangeRecord record(*context_, Endpoint::Messages, ExchangeRecord::Clock::now());
    record.attempt_begun(decision(Endpoint::Messages, "m1", true));
    record.head(200, {});
    record.stream_began();
    record.piece_relayed(10, usage({.input = 1000}));
    record.piece_relayed(10, usage({.cache_read = 900}));
    EXPECT_NE(metrics().find("tovarlen_input_tokens_total{endpoint=\"messages\",model=\"m1\",route=\"remote\"} 1000\n"),
              std::string::npos);
    EXPECT_EQ(metrics().find("tovarlen_cost_usd_total{endpoint"), std::string::npos);  // not before its end
    record.stream_ended();
    EXPECT_NE(metrics().find("tovarlen_cost_usd_total{endpoint=\"messages\",model=\"m1\",route=\"remote\"} 0.0019\n"),
              std::string::npos)
        << metrics();
    EXPECT_NE(app_->counters->report(config_).find(
                  R"("cost":{"m1":{"remote":{"cache_read_tokens":900,"cache_write_tokens":0,"fresh_input_tokens":100,)"
                  R"("output_tokens":0,"usd":0.0019}}})"),
              std::string::npos);
}

// Failed attempts cost nothing and are counted as attempts; the answering one is what the
// request is counted as, and a request answered by another attempt than its first is a failover
// by the first one's reason.
TEST_F(Record, TheAnsweringAttemptIsCounted) {
    {
        ExchangeRecord record(*context_, Endpoint::Chat, ExchangeRecord::Clock::now());
        record.attempt_begun(decision(Endpoint::Chat, "m-first", false));
        record.attempt_refused(503, Outcome::Status503);
        record.attempt_begun(decision(Endpoint::Chat, "m-second", false));
        record.head(200, {});
        record.answered_whole(usage({.input = 10, .output = 1}));
        EXPECT_EQ(record.attempts(), 2u);
    }
    const std::string counted = metrics();
    for (const char* line : {"tovarlen_attempts_total{backend=\"default\",outcome=\"503\"} 1\n",
                             "tovarlen_attempts_total{backend=\"default\",outcome=\"answered\"} 1\n",
                             "tovarlen_failovers_total{reason=\"503\"} 1\n",
                             "tovarlen_input_tokens_total{endpoint=\"chat\",model=\"m-second\",route=\"remote\"} 10\n"}) {
        EXPECT_NE(counted.find(line), std::string::npos) << line << counted;
    }
    EXPECT_EQ(counted.find("model=\"m-first\""), std::string::npos);
}

}  // namespace
}  // namespace tovarlen
