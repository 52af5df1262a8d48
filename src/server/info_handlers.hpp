#pragma once

#include "http_server/message.hpp"
#include "server/app_state.hpp"

namespace tovarlen {

http_server::Response health_handler();
http_server::Response models_handler(const AppState& state);
http_server::Response stats_handler(const AppState& state);
// The counters in the Prometheus text format.
http_server::Response metrics_handler(const AppState& state);

}  // namespace tovarlen
