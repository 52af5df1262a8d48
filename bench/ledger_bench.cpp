// What the usage ledger adds to a request on its worker: pricing the tokens, writing the line and
// handing it to the worker's batch. The file itself is written by the ledger's own thread. And what
// an open dashboard adds: the line again, into the live feed's ring, and a viewer's look at it.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "cost/pricing.hpp"
#include "dashboard/live_feed.hpp"
#include "ledger/ledger.hpp"
#include "ledger/ledger_entry.hpp"

namespace {

using namespace tovarlen;

// A streamed Messages request as a coding agent makes them, with every field set.
LedgerEntry typical_entry() {
    LedgerEntry entry;
    entry.time = std::chrono::system_clock::now();
    entry.endpoint = Endpoint::Messages;
    entry.route = Route::Remote;
    entry.status = 200;
    entry.stream = true;
    entry.model_asked = "claude-sonnet-4-5-20250929";
    entry.model_routed = "big-coder-70b";
    entry.model_reported = "big-coder-70b-0611";
    entry.upstream = "team-gateway";
    entry.back_end_request_id = "req_011CUzQ3yQ5o8B7jD1kTzV2n";
    entry.tokens = TokenKinds{12034, 850, 48211, 1520};
    entry.pricing = PriceClass::Priced;
    entry.cost = 123'456'789;
    entry.duration = std::chrono::microseconds(18'402'117);
    entry.first_byte = std::chrono::microseconds(412'907);
    return entry;
}

// Twenty price entries; the model matches the last, the slowest case short of none.
PriceList twenty_prices() {
    std::vector<PriceConfig> prices;
    for (int i = 0; i < 19; ++i) {
        prices.push_back({"vendor-" + std::to_string(i) + "-*", Price{3'000'000}, Price{15'000'000}, std::nullopt,
                          std::nullopt});
    }
    prices.push_back({"big-coder-*", Price{3'000'000}, Price{15'000'000}, Price{300'000}, Price{3'750'000}});
    return PriceList(std::move(prices));
}

void BM_PriceARequest(benchmark::State& state) {
    const PriceList prices = twenty_prices();
    const TokenKinds kinds{12034, 850, 48211, 1520};
    for (auto _ : state) {
        benchmark::DoNotOptimize(prices.price("big-coder-70b", Route::Remote, kinds));
    }
}
BENCHMARK(BM_PriceARequest);

void BM_WriteTheLine(benchmark::State& state) {
    const LedgerEntry entry = typical_entry();
    std::string line;
    for (auto _ : state) {
        line.clear();
        append_ledger_line(line, entry);
        benchmark::DoNotOptimize(line.data());
    }
}
BENCHMARK(BM_WriteTheLine);

// The line, a fresh id and the append to the worker's batch, as a request ends; the writer thread
// empties the batch into a file every 200 ms meanwhile.
void BM_WriteAndAppendTheLine(benchmark::State& state) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tovarlen-ledger-bench-" + std::to_string(::getpid()));
    {
        Ledger ledger(folder.string(), 1);
        Ledger::Shard& shard = ledger.shard(0);
        LedgerEntry entry = typical_entry();
        for (auto _ : state) {
            entry.id = shard.next_id();
            shard.append(entry);
        }
        state.counters["lost"] = static_cast<double>(ledger.lost_lines());
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_WriteAndAppendTheLine);

// A request that ends while a dashboard page is open: its line, into the feed's ring.
void BM_ShowTheLineToViewers(benchmark::State& state) {
    dashboard::LiveFeed feed;
    const LedgerEntry entry = typical_entry();
    for (auto _ : state) {
        feed.request_finished(entry);
    }
}
BENCHMARK(BM_ShowTheLineToViewers);

// A viewer's look when the ring has filled since the last one: every kept line, copied once.
void BM_AViewersLookAtAFullRing(benchmark::State& state) {
    dashboard::LiveFeed feed;
    const LedgerEntry entry = typical_entry();
    for (std::size_t i = 0; i < dashboard::LiveFeed::kKeptRequests; ++i) {
        feed.request_finished(entry);
    }
    std::string out;
    for (auto _ : state) {
        out.clear();
        benchmark::DoNotOptimize(feed.append_after(0, out).lines);
    }
}
BENCHMARK(BM_AViewersLookAtAFullRing);

}  // namespace
