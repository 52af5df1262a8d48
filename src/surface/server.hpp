#pragma once

#include <cstddef>

#include "app/app_state.hpp"
#include "app/error.hpp"
#include "config/config.hpp"
#include "surface/bind_address.hpp"

namespace tovarlen {

struct Server {
    AppState state;
    BindAddress address;

    // Checks the listening address and builds the shared state, with a counter share per worker,
    // and the usage ledger unless the configuration turns it off (`config_path` is where the
    // configuration was read, for a relative usage.dir).
    static Expected<Server, Error> create(Config config, std::size_t workers, const std::string& config_path);
};

}  // namespace tovarlen
