/*
 * Derives the request timeout from the configuration before moving that configuration into the
 * result.
 */
#include "llm/llm_client.hpp"

namespace tovarlen {

LlmClient LlmClient::create(LlmConfig config) {
    http_client::ClientSettings settings{};
    settings.request_timeout = http_client::seconds_limit(config.timeout_secs);
    return LlmClient{std::move(config), settings};
}

}  // namespace tovarlen
