#pragma once

#include <memory>

#include "accounting/counters.hpp"
#include "config/config.hpp"
#include "pipeline/pipeline.hpp"

namespace tovarlen {

// What every request shares: the configuration and the preprocessing settings, never changed once
// serving begins, and the counters, which each worker changes only through its own share.
struct AppState {
    Config config;
    Pipeline pipeline;
    std::shared_ptr<Counters> counters;

    // Builds the state, with a counter share per worker.
    static AppState create(Config config, std::size_t workers);
    // A copy with its own configuration and a newly built pipeline, sharing the counters.
    AppState clone() const;
};

}  // namespace tovarlen
