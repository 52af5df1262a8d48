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

    // Checks the listening address and builds the shared state, with a counter share per worker.
    static Expected<Server, Error> create(Config config, std::size_t workers);
};

}  // namespace tovarlen
