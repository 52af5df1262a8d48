#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "logging/level.hpp"

namespace tovarlen::logging {

// Which events reach the output, from comma-separated directives: "warn" (every target),
// "tovarlen::server=debug" (that target and the targets below it), "curl" (every level of that
// target). The directive with the longest matching target decides; events that no directive
// matches are dropped.
class Filter {
public:
    // Never fails: a text that does not parse gives the filter "info".
    static Filter parse(std::string_view text);

    bool enabled(Level level, std::string_view target) const noexcept;

    // Directives hold the least severe level they let through; this value lets nothing through.
    static constexpr std::uint8_t kOff = 5;

    struct Directive {
        std::string target;  // empty for a bare level
        std::uint8_t least_severe;
    };

private:
    explicit Filter(std::vector<Directive> directives);

    std::vector<Directive> directives_;  // longest target first
    std::uint8_t least_severe_anywhere_;  // rejects most disabled events before any target is compared
};

}  // namespace tovarlen::logging
