#include "text/fixed_point.hpp"

namespace tovarlen {

std::optional<std::uint64_t> parse_fixed_point(std::string_view text, std::size_t decimals) noexcept {
    const std::size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    if (whole.empty() || fraction.size() > decimals || (point != std::string_view::npos && fraction.empty())) {
        return std::nullopt;
    }
    std::uint64_t parts = 0;
    for (std::size_t i = 0; i < whole.size() + decimals; ++i) {
        const std::size_t in_fraction = i - whole.size();
        const char c = i < whole.size() ? whole[i] : (in_fraction < fraction.size() ? fraction[in_fraction] : '0');
        if (c < '0' || c > '9' || __builtin_mul_overflow(parts, 10, &parts) ||
            __builtin_add_overflow(parts, static_cast<std::uint64_t>(c - '0'), &parts)) {
            return std::nullopt;
        }
    }
    return parts;
}

}  // namespace tovarlen
