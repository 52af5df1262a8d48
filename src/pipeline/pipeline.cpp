/*
 * Builds a Pipeline from one Config taken by value, giving it separate copies of three of the
 * settings.
 */
#include "pipeline/pipeline.hpp"

namespace tovarlen {

Pipeline Pipeline::create(Config config) {
    IntentClassifier classifier{LlmClient::create(config.llm), config.routing};
    // These copies come before the return, which moves config away.
    ImagePipelineConfig image_pipeline = config.image_pipeline;
    ToolExecutionConfig tool_execution = config.tool_execution;
    TextCompressionConfig text_compression = config.text_compression;
    return Pipeline{std::move(config), std::move(classifier), std::move(image_pipeline), std::move(tool_execution),
                    std::move(text_compression)};
}

}  // namespace tovarlen
