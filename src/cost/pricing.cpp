/*
 * Splits token counts into the kinds that are billed, finds a model's price and computes the cost.
 * PriceList::price ties these together: it looks up the first matching entry and passes it to
 * cost_pico. Sums and products stop at the largest 64-bit value, so an enormous count cannot wrap
 * round to a small cost.
 */
#include "cost/pricing.hpp"

#include <limits>

#include "text/fixed_point.hpp"
#include "text/pattern.hpp"

namespace tovarlen {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? kMax : product;
}

}  // namespace

TokenKinds& TokenKinds::operator+=(const TokenKinds& other) noexcept {
    fresh_input = saturating_add(fresh_input, other.fresh_input);
    output = saturating_add(output, other.output);
    cache_read = saturating_add(cache_read, other.cache_read);
    cache_write = saturating_add(cache_write, other.cache_write);
    return *this;
}

// The cached tokens are part of the input and are taken out so as not to be billed twice: input
// 1000 with 800 read and 100 written leaves 100 fresh.
TokenKinds kinds_of(const TokenCounts& usage) noexcept {
    const std::uint64_t cached = saturating_add(usage.cache_read, usage.cache_write);
    return {usage.input > cached ? usage.input - cached : 0, usage.output, usage.cache_read, usage.cache_write};
}

std::string_view price_class_name(PriceClass price_class) noexcept {
    switch (price_class) {
        case PriceClass::Priced:
            return "priced";
        case PriceClass::Local:
            return "local";
        case PriceClass::Unpriced:
            break;
    }
    return "unpriced";
}


std::uint64_t cost_pico(const TokenKinds& kinds, const PriceConfig& price) noexcept {
    const std::uint64_t input = price.input.pico_per_token;
    // Only an absent cache price falls back to the input price; one set to 0 stays 0.
    const std::uint64_t cache_read = price.cache_read.value_or(price.input).pico_per_token;
    const std::uint64_t cache_write = price.cache_write.value_or(price.input).pico_per_token;
    // At 3000000 pico-dollars per token, 1000 fresh tokens add 3000000000, which is 0.003 dollars.
    std::uint64_t cost = saturating_multiply(kinds.fresh_input, input);
    cost = saturating_add(cost, saturating_multiply(kinds.output, price.output.pico_per_token));
    cost = saturating_add(cost, saturating_multiply(kinds.cache_read, cache_read));
    return saturating_add(cost, saturating_multiply(kinds.cache_write, cache_write));
}

std::string dollars(std::uint64_t pico) {
    constexpr std::uint64_t kPicoPerDollar = 1'000'000'000'000;
    std::string fraction = std::to_string(pico % kPicoPerDollar);
    // Restores the leading zeros that to_string drops: 100000 becomes "000000100000", and without
    // its trailing zeros the result reads "0.0000001".
    fraction.insert(0, 12 - fraction.size(), '0');
    while (!fraction.empty() && fraction.back() == '0') {
        fraction.pop_back();
    }
    std::string text = std::to_string(pico / kPicoPerDollar);
    if (!fraction.empty()) {
        text += '.' + fraction;
    }
    return text;
}

std::optional<std::uint64_t> parse_dollars(std::string_view text) noexcept {
    return parse_fixed_point(text, 12);
}

// The pointer refers into this list and must not outlive it.
const PriceConfig* PriceList::price_of(std::string_view model) const noexcept {
    for (const PriceConfig& price : prices_) {
        if (matches_pattern(price.match, model)) {
            return &price;
        }
    }
    return nullptr;
}

PriceList::Priced PriceList::price(std::string_view model, Route route, const TokenKinds& kinds) const noexcept {
    // The price is looked up before the route, so a local model with a matching entry is charged.
    if (const PriceConfig* price = price_of(model)) {
        return {PriceClass::Priced, cost_pico(kinds, *price)};
    }
    if (route == Route::Local) {
        return {PriceClass::Local, 0};
    }
    return {PriceClass::Unpriced, std::nullopt};
}

}  // namespace tovarlen
