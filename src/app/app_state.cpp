#include "app/app_state.hpp"

namespace tovarlen {

AppState AppState::create(Config config, std::size_t workers) {
    Pipeline pipeline = Pipeline::create(config);
    return AppState{std::move(config), std::move(pipeline), std::make_shared<Counters>(workers)};
}

AppState AppState::clone() const {
    return AppState{config, Pipeline::create(config), counters};
}

}  // namespace tovarlen
