#pragma once

#include "config/config.hpp"
#include "llm/llm_client.hpp"

namespace tovarlen {

// The settings of model-assisted classification. Built and kept; routing uses FastClassifier.
struct IntentClassifier {
    LlmClient llm;
    RoutingConfig routing;
};

}  // namespace tovarlen
