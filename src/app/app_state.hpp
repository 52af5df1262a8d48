#pragma once

#include <memory>
#include <optional>
#include <string>

#include "accounting/counters.hpp"
#include "config/config.hpp"
#include "dashboard/dashboard.hpp"
#include "decide/spoken_protocols.hpp"
#include "failover/health.hpp"
#include "ledger/ledger.hpp"
#include "pipeline/pipeline.hpp"

namespace tovarlen {

// What every request shares: the configuration and the preprocessing settings, never changed once
// serving begins, and the counters, which each worker changes only through its own share.
struct AppState {
    Config config;
    Pipeline pipeline;
    std::shared_ptr<Counters> counters;
    std::shared_ptr<Ledger> ledger;  // none when usage.enabled is false
    std::shared_ptr<BackEndHealth> health;  // each back end's, shared by the workers
    std::shared_ptr<ProtocolGaps> gaps;     // protocols back ends turned out to lack
    std::shared_ptr<dashboard::Dashboard> dashboard;  // none when ui.enabled is false

    // Builds the state, with a counter share per worker, the usage ledger in `ledger_directory`
    // when it is given, and the dashboard's state (naming `listen_address`) unless ui.enabled is false.
    static AppState create(Config config, std::size_t workers,
                           const std::optional<std::string>& ledger_directory = std::nullopt,
                           const std::string& listen_address = {});
    // A copy with its own configuration and a newly built pipeline, sharing the counters.
    AppState clone() const;
};

}  // namespace tovarlen
