/*
 * Splits a floating-point number into sign, digits and decimal exponent by taking apart the
 * shortest scientific text that reads back as the same value: 1500 prints as "1.5e+03" and gives
 * digits "15", exponent 3.
 */
#include "json/shortest_decimal.hpp"

#include <charconv>
#include <string_view>

namespace tovarlen::json {
namespace {

// Float and double need separate instantiations, because widening a float first would lengthen its
// shortest digits.
template <class Float>
ShortestDecimal split(Float value) {
    char buffer[40];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));  // "-d.ddde+XX"
    ShortestDecimal decimal;
    if (text.front() == '-') {
        decimal.negative = true;
        text.remove_prefix(1);
    }
    const std::size_t e = text.find('e');
    for (char c : text.substr(0, e)) {
        if (c != '.') {
            decimal.digits.push_back(c);
        }
    }
    std::string_view exponent = text.substr(e + 1);
    // from_chars accepts a minus but no leading plus.
    if (exponent.front() == '+') {
        exponent.remove_prefix(1);
    }
    std::from_chars(exponent.data(), exponent.data() + exponent.size(), decimal.exponent);
    return decimal;
}

}  // namespace

ShortestDecimal shortest_decimal(float value) {
    return split(value);
}

ShortestDecimal shortest_decimal(double value) {
    return split(value);
}

}  // namespace tovarlen::json
