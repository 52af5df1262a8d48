#pragma once

// The usage ledger: one JSON line per request (see LedgerEntry), in a file per UTC day,
// "usage-YYYY-MM-DD.jsonl" in the ledger's folder. Each worker writes its lines straight into a
// batch of its own, one buffer for all of them; a writer thread of the ledger trades the batches for
// emptied ones and writes them, so no request waits for the disk and, once the buffers have grown,
// a line costs no allocation. Writing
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

#include "ledger/ledger_entry.hpp"

namespace tovarlen {

class Ledger {
    // Lines in the order they were added, and where each UTC day's lines end.
    struct Batch {
        struct Day {
            std::chrono::sys_days day;
            std::size_t end = 0;  // in `text`
            std::uint64_t lines = 0;
        };
        std::string text;
        std::vector<Day> days;

        void add_line(std::chrono::sys_days day, std::size_t end);
        void clear() noexcept;
    };

public:
    // What a worker's batch may hold while the writer is behind; later lines are lost.
    static constexpr std::size_t kMaxBatchBytes = 4 * 1024 * 1024;

    class Shard {
    public:
        // A fresh id for a request of this worker.
        std::string next_id();
        // The entry's line, into this worker's batch.
        void append(const LedgerEntry& entry);

    private:
        friend class Ledger;
        Shard(Ledger& ledger, std::string id_prefix) : ledger_(ledger), id_prefix_(std::move(id_prefix)) {}

        Ledger& ledger_;
        std::string id_prefix_;
        std::uint64_t next_sequence_ = 0;
        std::mutex mutex_;
        Batch batch_;
    };

    // The ledger in `directory`, made if missing, with a batch per worker.
    Ledger(std::string directory, std::size_t workers);
    // Writes what the batches hold, then stops the writer; lines added later are lost. Once.
    void close();
    // Closes.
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
