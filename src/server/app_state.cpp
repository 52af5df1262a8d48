/*
 * Builds what the workers serve from: create() checks the bind address, then moves the
 * configuration into the shared state, beside the pipeline and one counter shard per worker.
 */
#include "server/app_state.hpp"

#include <chrono>

namespace tovarlen {

AppState AppState::clone() const {
    // Copying the shared_ptr makes both states add to the same counters.
    return AppState{config, Pipeline::create(config), counters};
}

http_client::ClientSettings outbound_client_settings(const ServerConfig& server) {
    http_client::ClientSettings settings{};
    settings.request_timeout = http_client::seconds_limit(server.upstream_timeout_secs);
    settings.connect_timeout = std::chrono::seconds(10);
    settings.pool_idle_timeout = std::chrono::seconds(30);
    settings.tcp_keepalive = std::chrono::seconds(15);
    return settings;
}

Expected<Server, Error> Server::create(Config config, std::size_t workers) {
    auto address = parse_bind_address(config.server.bind);
    if (!address) {
        return Unexpected{Error::config(ConfigError::validation("Invalid bind address: " + address.error()))};
    }
    // Has to come before `config` is moved into the state below.
    Pipeline pipeline = Pipeline::create(config);
    AppState state{std::move(config), std::move(pipeline), std::make_shared<Counters>(workers)};
    return Server{std::move(state), std::move(*address)};
}

}  // namespace tovarlen
