#include "llm/llm_client.hpp"

#include <chrono>

namespace tovarlen {

Expected<LlmClient, Error> LlmClient::create(boost::asio::io_context& io, LlmConfig config) {
    http_client::ClientSettings settings{};
    settings.request_timeout = http_client::seconds_limit(config.timeout_secs);
    auto client = http_client::HttpClient::create(io, settings);
    if (!client) {
        return Unexpected{Error::config(ConfigError::validation(client.error().display()))};
    }
    return LlmClient{std::move(config), std::move(*client)};
}

}  // namespace tovarlen
