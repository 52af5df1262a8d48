#pragma once

#include <string>
#include <string_view>

namespace tovarlen {

enum class Intent { Shell, SimpleCode, Debug, Architecture, Exploration, Review, Meta, Vision, Unknown };

// The upper-case name of an intent, as logs and the configuration's intent lists write it.
std::string_view intent_name(Intent intent) noexcept;

// Whether a configured list entry denotes `intent`: the same length and equal ignoring ASCII case.
bool names_intent(std::string_view entry, Intent intent) noexcept;

struct IntentClassification {
    Intent intent = Intent::Unknown;
    float confidence = 0.0f;
    std::string reason;
};

}  // namespace tovarlen
