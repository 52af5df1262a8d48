#pragma once

#include "config/config.hpp"
#include "error/error.hpp"
#include "http_client/http_client.hpp"

namespace tovarlen {

// The local model's settings with an HTTP client of its own (limit: llm.timeout_secs). Held by the
// preprocessing pipeline; the request flows use the shared client instead.
struct LlmClient {
    LlmConfig config;
    http_client::HttpClient client;

    static Expected<LlmClient, Error> create(boost::asio::io_context& io, LlmConfig config);
};

}  // namespace tovarlen
