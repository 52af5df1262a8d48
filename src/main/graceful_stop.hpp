#pragma once

// How the server stops on SIGTERM or SIGINT without losing a request's accounting: it stops
// accepting, lets every connection finish the exchange it has begun (an idle one closes at once),
// and once the grace has passed, or a second signal has come, cuts what is left (its requests are
// booked as left by their clients, each with its ledger line). Then the workers stop, and the
// caller writes out the ledger and the log. A third signal ends the process outright.

#include <chrono>
#include <functional>
#include <vector>

#include "http_server/connection_set.hpp"
#include "runtime/workers.hpp"

namespace tovarlen {

// Catches the signals from now on, and handles them on worker 0; `stop_accepting` closes the
// listening socket, `connections` holds each worker's set, in worker order.
void stop_gracefully_on_signal(runtime::Workers& workers, std::function<void()> stop_accepting,
                               std::vector<http_server::ConnectionSet*> connections, std::chrono::seconds grace);

}  // namespace tovarlen
