#include "server/app_state.hpp"

#include <chrono>

namespace tovarlen {

Expected<AppState, Error> AppState::clone(boost::asio::io_context& io) const {
    auto pipeline = Pipeline::create(io, config);
    if (!pipeline) {
        return Unexpected{std::move(pipeline).error()};
    }
    return AppState{config, std::move(*pipeline), http_client, requests_processed, stats};
}

Expected<Server, Error> Server::create(boost::asio::io_context& io, Config config) {
    auto address = parse_bind_address(config.server.bind);
    if (!address) {
        return Unexpected{Error::config(ConfigError::validation("Invalid bind address: " + address.error()))};
    }
    auto pipeline = Pipeline::create(io, config);
    if (!pipeline) {
        return Unexpected{std::move(pipeline).error()};
    }
    http_client::ClientSettings settings{};
    settings.request_timeout = http_client::seconds_limit(config.server.upstream_timeout_secs);
    settings.connect_timeout = std::chrono::seconds(10);
    settings.pool_idle_timeout = std::chrono::seconds(30);
    settings.tcp_keepalive = std::chrono::seconds(15);
    auto client = http_client::HttpClient::create(io, settings);
    if (!client) {
        return Unexpected{Error::config(ConfigError::validation(client.error().display()))};
    }
    AppState state{std::move(config), std::move(*pipeline), std::move(*client),
                   std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<SharedStats>()};
    return Server{std::move(state), std::move(*address)};
}

}  // namespace tovarlen
