#pragma once

// What requests cost, the rule written once:
//   fresh input = input - cache read - cache write (0 when the back end reports more cached tokens
//                 than prompt tokens)
//   cost        = fresh input × input price + output × output price
//                 + cache read × cache_read price + cache write × cache_write price
// with each price in dollars per million tokens (the cache prices default to the input price),
// kept exactly in integer pico-dollars and rounded nowhere (dollars() writes the exact decimal).
// A model is priced when a `prices` entry matches it (the first that does), local when the local
// model answered and none matches, and unpriced otherwise: its tokens are counted, its cost is not
// known, never 0.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "types/route.hpp"
#include "usage/token_counts.hpp"

namespace tovarlen {

// The four kinds of tokens a request is billed for.
struct TokenKinds {
    std::uint64_t fresh_input = 0;
    std::uint64_t output = 0;
    std::uint64_t cache_read = 0;
    std::uint64_t cache_write = 0;

    TokenKinds& operator+=(const TokenKinds& other) noexcept;
    bool operator==(const TokenKinds&) const = default;
};

TokenKinds kinds_of(const TokenCounts& usage) noexcept;

enum class PriceClass { Priced, Local, Unpriced };

std::string_view price_class_name(PriceClass price_class) noexcept;  // "priced", "local", "unpriced"

// The cost of `kinds` at `price`, in pico-dollars.
std::uint64_t cost_pico(const TokenKinds& kinds, const PriceConfig& price) noexcept;

// Pico-dollars as an exact decimal number of dollars: "0", "0.0000001", "12.5"; and back (no value
// for text that is no such number, or has more than twelve decimals).
std::string dollars(std::uint64_t pico);
std::optional<std::uint64_t> parse_dollars(std::string_view text) noexcept;

// The configuration's prices, in order.
class PriceList {
public:
    explicit PriceList(std::vector<PriceConfig> prices) : prices_(std::move(prices)) {}

    // The first entry whose pattern matches the model, if any.
    const PriceConfig* price_of(std::string_view model) const noexcept;
    struct Priced {
        PriceClass price_class;
        std::optional<std::uint64_t> cost;  // pico-dollars: a value only when priced, 0 when local
    };
    // How a request of `model` answered on `route` is priced, and what `kinds` cost there.
    Priced price(std::string_view model, Route route, const TokenKinds& kinds) const noexcept;

private:
    std::vector<PriceConfig> prices_;
};

}  // namespace tovarlen
