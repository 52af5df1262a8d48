#pragma once

#include "accounting/accounting.hpp"
#include "app/app_state.hpp"
#include "http_server/connection_set.hpp"
#include "ledger/ledger.hpp"

namespace tovarlen {

class BackEnd;

// What a request's work has at hand on its worker: the shared state, and the worker's own back
// end, accounting, share of the usage ledger (none when the ledger is off) and connections. Each
// worker's router keeps one for the worker's whole life.
struct WorkerContext {
    const AppState& app;
    BackEnd& back_end;
    Accounting& accounting;
    Ledger::Shard* ledger = nullptr;
    // The worker's client connections, which drain when the server stops (none in tests without).
    http_server::ConnectionSet* connections = nullptr;
};

}  // namespace tovarlen
