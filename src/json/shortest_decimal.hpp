#pragma once

#include <string>

namespace tovarlen::json {

// The shortest decimal digits that read back as the same binary value: value = 0.d1d2... x 10^(exponent + 1),
// that is d1.d2... x 10^exponent. Finite, non-zero values only.
struct ShortestDecimal {
    bool negative = false;
    std::string digits;
    int exponent = 0;
};

ShortestDecimal shortest_decimal(float value);
ShortestDecimal shortest_decimal(double value);

}  // namespace tovarlen::json
