#pragma once

#include "app/app_state.hpp"
#include "http_server/message.hpp"

namespace tovarlen {

http_server::Response health_handler(const AppState& state);
// The local model first, then each model the upstreams list, once, in configuration order.
http_server::Response models_handler(const AppState& state);
http_server::Response stats_handler(const AppState& state);
// The counters in the Prometheus text format.
http_server::Response metrics_handler(const AppState& state);

}  // namespace tovarlen
