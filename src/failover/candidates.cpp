/*
 * Builds the ordered list of models to try for a request by searching the configured fallbacks
 * once; the fallbacks of a fallback model are not followed.
 */
#include "failover/candidates.hpp"

#include <algorithm>

#include "text/pattern.hpp"

namespace tovarlen {

std::vector<std::string> candidate_models(const std::vector<FallbackConfig>& fallbacks, std::string_view model) {
    std::vector<std::string> candidates = {std::string(model)};
    const auto entry = std::find_if(fallbacks.begin(), fallbacks.end(),
                                    [&](const FallbackConfig& fallback) { return matches_pattern(fallback.match, model); });
    if (entry != fallbacks.end()) {
        for (const std::string& next : entry->models) {
            // For "a" with models b, a, b this gives a, b.
            if (std::find(candidates.begin(), candidates.end(), next) == candidates.end()) {
                candidates.push_back(next);
            }
        }
    }
    return candidates;
}

}  // namespace tovarlen
