// The cost rule: tokens by kind from each protocol's usage, three price classes, exact sums.

#include "cost/pricing.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tovarlen {
namespace {

// $ per million tokens as the configuration writes them, in pico-dollars per token.
Price per_million(std::uint64_t micro_dollars) {
    return Price{micro_dollars};
}

TEST(Pricing, TokenKindsFromEachProtocolsUsage) {
    struct Case {
        std::string what;
        TokenCounts usage;
        TokenKinds kinds;
    };
    const Case cases[] = {
        // Chat and Responses report cached tokens inside the prompt tokens.
        {"chat: 100 prompt, 40 of them cached", {100, 7, 40, 0}, {60, 7, 40, 0}},
        // Messages reports fresh input apart: the scanner adds both cache counts to the input.
        {"messages: 10 fresh, 4 read, 6 written", {20, 3, 4, 6}, {10, 3, 4, 6}},
        {"more cached than prompt tokens: no fresh input, never negative", {5, 1, 9, 0}, {0, 1, 9, 0}},
        {"no cache", {12, 34, 0, 0}, {12, 34, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kinds_of(c.usage), c.kinds) << c.what;
    }
}

TEST(Pricing, CostIsEachKindAtItsPrice) {
    const PriceConfig cached_apart{"m", per_million(3'000'000), per_million(15'000'000), per_million(300'000),
                                   per_million(3'750'000)};
    const PriceConfig cached_as_fresh{"m", per_million(2'000'000), per_million(8'000'000), std::nullopt, std::nullopt};
    struct Case {
        std::string what;
        TokenKinds kinds;
        const PriceConfig* price;
        std::string dollars;
    };
    const Case cases[] = {
        {"a million of each kind", {1'000'000, 1'000'000, 1'000'000, 1'000'000}, &cached_apart, "22.05"},
        {"cache prices default to the input price", {1'000'000, 0, 1'000'000, 1'000'000}, &cached_as_fresh, "6"},
        {"one output token", {0, 1, 0, 0}, &cached_apart, "0.000015"},
        {"nothing", {0, 0, 0, 0}, &cached_apart, "0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dollars(cost_pico(c.kinds, *c.price)), c.dollars) << c.what;
    }
    // One token at $0.10 per million is a ten-millionth of a dollar, not 0.
    const PriceConfig cheap{"m", per_million(100'000), per_million(100'000), std::nullopt, std::nullopt};
    EXPECT_EQ(dollars(cost_pico({1, 0, 0, 0}, cheap)), "0.0000001");
}

TEST(Pricing, EveryModelIsPricedLocalOrUnpriced) {
    const PriceList prices({{"claude-*", per_million(3'000'000), per_million(15'000'000), std::nullopt, std::nullopt},
                            {"local-priced", per_million(100'000), per_million(100'000), std::nullopt, std::nullopt}});
    const TokenKinds kinds{1'000'000, 0, 0, 0};
    EXPECT_EQ(prices.price("claude-3-opus", Route::Remote, kinds).price_class, PriceClass::Priced);
    EXPECT_EQ(prices.price("claude-3-opus", Route::Remote, kinds).cost, 3'000'000'000'000u);
    EXPECT_EQ(prices.price("qwen", Route::Local, kinds).price_class, PriceClass::Local);
    EXPECT_EQ(prices.price("qwen", Route::Local, kinds).cost, 0u);
    EXPECT_EQ(prices.price("local-priced", Route::Local, kinds).price_class, PriceClass::Priced);
    EXPECT_EQ(prices.price("local-priced", Route::Local, kinds).cost, 100'000'000'000u);
    EXPECT_EQ(prices.price("gpt-5", Route::Remote, kinds).price_class, PriceClass::Unpriced);
    EXPECT_EQ(prices.price("gpt-5", Route::Remote, kinds).cost, std::nullopt);
    EXPECT_EQ(price_class_name(PriceClass::Unpriced), "unpriced");
}

TEST(Pricing, SumsNeverWrap) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const PriceConfig dear{"m", per_million(kMax / 2), per_million(kMax / 2), std::nullopt, std::nullopt};
    EXPECT_EQ(cost_pico({3, 3, 0, 0}, dear), kMax);
    EXPECT_EQ(saturating_add(kMax - 1, 5), kMax);
    TokenKinds kinds{kMax, 1, 0, 0};
    kinds += TokenKinds{1, 1, 0, 0};
    EXPECT_EQ(kinds, (TokenKinds{kMax, 2, 0, 0}));
}

TEST(Pricing, DollarsAreWrittenAndReadExactly) {
    const std::pair<std::uint64_t, std::string> cases[] = {
        {0, "0"}, {1, "0.000000000001"}, {100'000, "0.0000001"}, {1'500'000'000'000, "1.5"}, {12'000'000'000'000, "12"}};
    for (const auto& [pico, text] : cases) {
        EXPECT_EQ(dollars(pico), text);
        EXPECT_EQ(parse_dollars(text), pico) << text;
    }
    for (const char* bad : {"", "-1", "1.", ".5", "1e3", "0.0000000000001", "18446744073709551616"}) {
        EXPECT_EQ(parse_dollars(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace tovarlen
