/*
 * Assembles the state that requests share, and copies it. Both paths build the pipeline from the
 * configuration at hand, while the counters, ledger, health, protocol gaps and dashboard sit
 * behind shared pointers.
 */
#include "app/app_state.hpp"

namespace tovarlen {

AppState AppState::create(Config config, std::size_t workers, const std::optional<std::string>& ledger_directory,
                          const std::string& listen_address) {
    // Whatever reads config is built before the return statement moves it away.
    Pipeline pipeline = Pipeline::create(config);
    auto counters = std::make_shared<Counters>(workers, PriceList(config.prices));
    auto ledger = ledger_directory ? std::make_shared<Ledger>(*ledger_directory, workers) : nullptr;
    auto health = std::make_shared<BackEndHealth>(config.health, back_end_keys(config));
    auto dashboard =
        config.ui.enabled ? std::make_shared<dashboard::Dashboard>(listen_address, ledger_directory) : nullptr;
    return AppState{std::move(config), std::move(pipeline),          std::move(counters), std::move(ledger),
                    std::move(health), std::make_shared<ProtocolGaps>(), std::move(dashboard)};
}

AppState AppState::clone() const {
    // Copying the pointers means counts and health changes made through either state show in both.
    return AppState{config, Pipeline::create(config), counters, ledger, health, gaps, dashboard};
}

}  // namespace tovarlen
