/*
 * Turns a configuration into the shared state and the address to listen on; a bind address that
 * does not parse gives a configuration error before any state is built.
 */
#include "surface/server.hpp"

namespace tovarlen {

Expected<Server, Error> Server::create(Config config, std::size_t workers, const std::string& config_path) {
    auto address = parse_bind_address(config.server.bind);
    if (!address) {
        return Unexpected{Error::config(ConfigError::validation("Invalid bind address: " + address.error()))};
    }
    // Settled before config is moved into the state below; stays empty when usage is off.
    std::optional<std::string> ledger;
    if (config.usage.enabled) {
        ledger = usage_directory(config.usage, config_path);
    }
    const std::string shown_address = address->display();
    return Server{AppState::create(std::move(config), workers, ledger, shown_address), std::move(*address)};
}

}  // namespace tovarlen
