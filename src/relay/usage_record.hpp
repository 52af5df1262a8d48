#pragma once

// A request's line in the usage ledger, filled in as its exchange goes and written once when it
// ends: answered whole, streamed to its end, broken, left by its client, or refused. Without a
// ledger (usage.enabled: false) it writes nothing.

#include <chrono>
#include <optional>
#include <string>

#include "decide/decision.hpp"
#include "http_client/header.hpp"
#include "ledger/ledger.hpp"
#include "ledger/ledger_entry.hpp"
#include "usage/token_counts.hpp"
#include "usage/usage_scanner.hpp"

namespace tovarlen {

struct WorkerContext;

class UsageRecord {
public:
    using Clock = std::chrono::steady_clock;

    // A request that reached a decision; its time is its arrival.
    UsageRecord(WorkerContext& context, const Decision& decision, Clock::time_point arrival);
    UsageRecord(UsageRecord&&) = default;
    UsageRecord& operator=(UsageRecord&&) = delete;

    // A second decision of the same request (a fallback) now carries it.
    void rerouted(const Decision& decision);
    // The answer's head arrived: its status, the back end's request id, the time to it.
    void head(int status, const http_client::Headers& headers);
    // What a scanner found in the answer: usage, and the model it names.
    void answered(ScanResult found);
    // The proxy answered itself (a back end that could not be reached, or read: 502).
    void answered_by_proxy(int status) { entry_.status = status; }

    void stream_broke() { entry_.stream_broke = true; }
    void client_left() { entry_.client_left = true; }

    // Writes the line, once.
    void finish();

    // The line of a request the proxy refused before deciding where it goes.
    static void refused(WorkerContext& context, Endpoint endpoint, int status, Clock::time_point arrival);

private:
    // Without a ledger nothing is gathered: no line is written.
    bool kept() const noexcept;
    static void write(WorkerContext& context, LedgerEntry& entry, Clock::time_point arrival);

    WorkerContext* context_;
    Clock::time_point arrival_;
    LedgerEntry entry_;
    std::optional<TokenCounts> usage_;
    bool finished_ = false;
};

}  // namespace tovarlen
