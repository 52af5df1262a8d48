#include "accounting/accounting.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "accounting/counters.hpp"

namespace tovarlen {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// "m*" at 10 dollars a million fresh input tokens and 1 a million cache reads; nothing else priced.
Counters priced_counters() {
    return Counters(1, PriceList({{"m*", Price{10'000'000}, Price{0}, Price{1'000'000}, std::nullopt}}));
}

std::string section(const std::string& text, const std::string& from, const std::string& to) {
    const std::size_t begin = text.find(from);
    return begin == std::string::npos ? "" : text.substr(begin, text.find(to, begin) - begin);
}

// Token sums stay at 2^64 - 1 instead of wrapping, in both reports.
TEST(Accounting, TokenSumsSaturate) {
    Counters counters = priced_counters();
    Accounting& accounting = counters.shard(0);
    const Booking booking{Endpoint::Chat, Route::Remote, "u", false};
    for (int i = 0; i < 2; ++i) {
        accounting.answer_relayed(booking, 200, TokenCounts{.input = kMax - 1, .output = kMax}, {});
    }
    const std::string report = counters.report(Config{});
    const std::string max = std::to_string(kMax);
    EXPECT_NE(report.find(R"("per_model":{"u":{"input_tokens":)" + max + R"(,"output_tokens":)" + max +
                          R"(,"requests":2,"stream_requests":0,"total_tokens":)" + max + "}}"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find(R"("total_input_tokens":)" + max + R"(,"total_output_tokens":)" + max +
                          R"(,"total_tokens":)" + max),
              std::string::npos)
        << report;
    EXPECT_NE(counters.metrics({}).find("tovarlen_input_tokens_total{endpoint=\"chat\",model=\"u\",route=\"remote\"} " +
                                        max + "\n"),
              std::string::npos);
}

// Past the name limit, priced and unpriced models share "(other)": its known cost stays, an
// "unpriced" mark stands beside it in /stats and a count of unpriced requests in /metrics, and no
// series present before is ever withdrawn.
TEST(Accounting, OtherKeepsItsKnownCostBesideItsUnpricedRequests) {
    Counters counters = priced_counters();
    Accounting& accounting = counters.shard(0);
    const auto answered = [&](const std::string& model, std::uint64_t input) {
        const Booking booking{Endpoint::Chat, Route::Remote, model, false};
        const TokenKinds kinds = kinds_of({.input = input});
        accounting.answer_relayed(booking, 200, TokenCounts{.input = input}, {});
        accounting.cost_counted(booking, kinds, counters.prices().price(model, Route::Remote, kinds));
    };
    for (std::size_t i = 0; i < ModelNames::kMaxNames; ++i) {
        answered("n" + std::to_string(i), 1);
    }
    answered("m-late", 100);
    const std::string cost_line = "tovarlen_cost_usd_total{endpoint=\"chat\",model=\"(other)\",route=\"remote\"} 0.001\n";
    EXPECT_NE(counters.metrics({}).find(cost_line), std::string::npos);

    answered("u-late", 7);
    const std::string metrics = counters.metrics({});
    EXPECT_NE(metrics.find(cost_line), std::string::npos) << section(metrics, "tovarlen_cost", "# HELP tovarlen_stream");
    EXPECT_NE(metrics.find("tovarlen_unpriced_requests_total{endpoint=\"chat\",model=\"(other)\",route=\"remote\"} 1\n"),
              std::string::npos);
    EXPECT_NE(counters.report(Config{}).find(
                  R"x("(other)":{"remote":{"cache_read_tokens":0,"cache_write_tokens":0,"fresh_input_tokens":107,)x"
                  R"x("output_tokens":0,"unpriced":true,"usd":0.001}})x"),
              std::string::npos);
}

}  // namespace
}  // namespace tovarlen
