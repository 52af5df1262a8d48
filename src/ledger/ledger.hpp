#pragma once

// The usage ledger: one JSON line per request (see LedgerEntry), in a file per UTC day,
// "usage-YYYY-MM-DD.jsonl" in the ledger's folder. Each worker keeps its lines in a batch of its
// own; a writer thread of the ledger writes the batches, so no request waits for the disk. Writing
// never fails a request: lines that cannot be written (a full disk, a folder that cannot be made
// or written) are counted as lost, and the failure and the recovery are each told once on standard
// error and in the log.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tovarlen {

class Ledger {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    // What a worker's batch may hold while the writer is behind; later lines are lost.
    static constexpr std::size_t kMaxBatchBytes = 4 * 1024 * 1024;

    class Shard {
    public:
        // A fresh id for a request of this worker.
        std::string next_id();
        void append(std::string line, TimePoint time);

    private:
        friend class Ledger;
        Shard(Ledger& ledger, std::string id_prefix) : ledger_(ledger), id_prefix_(std::move(id_prefix)) {}

        Ledger& ledger_;
        std::string id_prefix_;
        std::uint64_t next_sequence_ = 0;
        std::mutex mutex_;
        std::vector<std::pair<TimePoint, std::string>> batch_;
        std::size_t batch_bytes_ = 0;
    };

    // The ledger in `directory`, made if missing, with a batch per worker.
    Ledger(std::string directory, std::size_t workers);
    // Writes what the batches hold, then stops the writer.
    ~Ledger();
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;

    Shard& shard(std::size_t worker) { return *shards_.at(worker); }
    std::uint64_t lost_lines() const noexcept { return lost_lines_.load(std::memory_order_relaxed); }

    // "<directory>/usage-YYYY-MM-DD.jsonl".
    static std::string file_name(const std::string& directory, std::chrono::sys_days day);

private:
    void run();
    void wake();

    std::string directory_;
    std::vector<std::unique_ptr<Shard>> shards_;
    std::atomic<std::uint64_t> lost_lines_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool woken_ = false;
    std::thread writer_;  // last: it starts once everything it uses exists
};

}  // namespace tovarlen
