#include "surface/server.hpp"

namespace tovarlen {

Expected<Server, Error> Server::create(Config config, std::size_t workers) {
    auto address = parse_bind_address(config.server.bind);
    if (!address) {
        return Unexpected{Error::config(ConfigError::validation("Invalid bind address: " + address.error()))};
    }
    return Server{AppState::create(std::move(config), workers), std::move(*address)};
}

}  // namespace tovarlen
