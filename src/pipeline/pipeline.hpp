#pragma once

#include "config/config.hpp"
#include "error/error.hpp"
#include "intent/intent_classifier.hpp"

namespace tovarlen {

// The preprocessing stages' settings, built once from a copy of the configuration. No request
// reads it; copying the shared state builds a new one (with a new local model client).
struct Pipeline {
    Config config;
    IntentClassifier intent_classifier;
    ImagePipelineConfig image_pipeline;
    ToolExecutionConfig tool_execution;
    TextCompressionConfig text_compression;

    static Expected<Pipeline, Error> create(boost::asio::io_context& io, Config config);
};

}  // namespace tovarlen
