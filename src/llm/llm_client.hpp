#pragma once

#include "config/config.hpp"
#include "http_client/client_settings.hpp"

namespace tovarlen {

// The local model's settings and the limits its own client would have (llm.timeout_secs). Held by
// the preprocessing pipeline; no request uses it (the flows use their worker's client), so no
// client is built for it.
struct LlmClient {
    LlmConfig config;
    http_client::ClientSettings client_settings;

    static LlmClient create(LlmConfig config);
};

}  // namespace tovarlen
