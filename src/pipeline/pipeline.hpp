#pragma once

#include "config/config.hpp"
#include "intent/intent_classifier.hpp"

namespace tovarlen {

// The preprocessing stages' settings, built once from a copy of the configuration. No request
// reads it; copying the shared state builds a new one.
struct Pipeline {
    Config config;
    IntentClassifier intent_classifier;
    ImagePipelineConfig image_pipeline;
    ToolExecutionConfig tool_execution;
    TextCompressionConfig text_compression;

    static Pipeline create(Config config);
};

}  // namespace tovarlen
