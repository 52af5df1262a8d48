#include "pipeline/pipeline.hpp"

namespace tovarlen {

Expected<Pipeline, Error> Pipeline::create(boost::asio::io_context& io, Config config) {
    auto llm = LlmClient::create(io, config.llm);
    if (!llm) {
        return Unexpected{std::move(llm).error()};
    }
    IntentClassifier classifier{std::move(*llm), config.routing};
    ImagePipelineConfig image_pipeline = config.image_pipeline;
    ToolExecutionConfig tool_execution = config.tool_execution;
    TextCompressionConfig text_compression = config.text_compression;
    return Pipeline{std::move(config), std::move(classifier), std::move(image_pipeline), std::move(tool_execution),
                    std::move(text_compression)};
}

}  // namespace tovarlen
