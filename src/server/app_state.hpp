#pragma once

#include <memory>

#include "config/config.hpp"
#include "http_client/client_settings.hpp"
#include "pipeline/pipeline.hpp"
#include "server/back_end.hpp"
#include "server/bind_address.hpp"
#include "server/counters.hpp"
#include "server/error.hpp"

namespace tovarlen {

// What every request shares: the configuration and the preprocessing settings, never changed once
// serving begins, and the counters, which each worker changes only through its own shard.
struct AppState {
    Config config;
    Pipeline pipeline;
    std::shared_ptr<Counters> counters;

    // A copy with its own configuration and a newly built pipeline, sharing the counters.
    AppState clone() const;
};

// What a request's flow works with: the shared state and its worker's own back end and counters.
struct FlowContext {
    const AppState& app;
    BackEnd& back_end;
    Counters::Shard& counters;
};

// The limits of each worker's outbound client.
http_client::ClientSettings outbound_client_settings(const ServerConfig& server);

struct Server {
    AppState state;
    BindAddress address;

    // Checks the listening address and builds the shared state, with a counter shard per worker.
    static Expected<Server, Error> create(Config config, std::size_t workers);
};

}  // namespace tovarlen
