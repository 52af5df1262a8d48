#include "ledger/ledger.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <random>

#include "logging/log.hpp"
#include "storage/daily_line_file.hpp"
#include "storage/private_folder.hpp"
#include "text/utc_time.hpp"

namespace tovarlen {
namespace {

// The writer writes at least this often, sooner when a batch grows large.
constexpr auto kWriteInterval = std::chrono::milliseconds(200);
constexpr std::size_t kWakeAtBytes = 256 * 1024;

void tell(const std::string& text, bool failure) {
    const std::string line = "tovarlen: " + text + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    if (failure) {
        TOVARLEN_LOG_WARN("tovarlen::usage", "{}", text);
    } else {
        TOVARLEN_LOG_INFO("tovarlen::usage", "{}", text);
    }
}

}  // namespace

std::string Ledger::file_name(const std::string& directory, std::chrono::sys_days day) {
    return directory + "/usage-" + utc_date(day) + ".jsonl";
}

std::string Ledger::Shard::next_id() {
    return fmt::format("{}{:x}", id_prefix_, next_sequence_++);
}

void Ledger::Batch::add_line(std::chrono::sys_days day, std::size_t end) {
    if (days.empty() || days.back().day != day) {
        days.push_back({day, end, 1});
        return;
    }
    days.back().end = end;
    ++days.back().lines;
}

void Ledger::Batch::clear() noexcept {
    text.clear();  // both keep their capacity for the next round
    days.clear();
}

void Ledger::Shard::append(const LedgerEntry& entry) {
    bool wake_writer = false;
    {
        // Formatting under the lock costs the writer at most one line's wait; copying the line in
        // from a buffer of its own would cost every line a copy.
        std::lock_guard lock(mutex_);
        const std::size_t start = batch_.text.size();
        append_ledger_line(batch_.text, entry);
        if (batch_.text.size() > kMaxBatchBytes) {
            batch_.text.resize(start);
            ledger_.lost_lines_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        batch_.add_line(std::chrono::floor<std::chrono::days>(entry.time), batch_.text.size());
        wake_writer = batch_.text.size() >= kWakeAtBytes && start < kWakeAtBytes;
    }
    if (wake_writer) {
        ledger_.wake();
    }
}

Ledger::Ledger(std::string directory, std::size_t workers) : directory_(std::move(directory)) {
    // Ids are this process's random prefix, the worker and a count: unique without coordination.
    std::random_device random;
    const std::uint32_t process = random();
    for (std::size_t worker = 0; worker < workers; ++worker) {
        shards_.push_back(std::unique_ptr<Shard>(new Shard(*this, fmt::format("{:08x}-{}-", process, worker))));
    }
    // A folder that cannot be made fails the first write, which is told.
    [[maybe_unused]] const auto made = storage::make_private_folder(directory_);
    writer_ = std::thread([this] { run(); });
}

Ledger::~Ledger() {
    close();
}

void Ledger::close() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (writer_.joinable()) {
        writer_.join();
    }
}

void Ledger::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    wake_.notify_one();
}

void Ledger::run() {
    storage::DailyLineFile file(
        [this](std::chrono::sys_days day) { return file_name(directory_, day); },
        [](const std::string& name, const std::optional<std::string>& failure, std::uint64_t lost) {
            if (failure) {
                tell("cannot write the usage ledger " + name + " (" + *failure +
                         "): its lines are lost until it can be written again",
                     true);
            } else {
                tell("the usage ledger " + name + " is written again; " + std::to_string(lost) + " lines were lost in all",
                     false);
            }
        },
        // The ledger tells what was used and what it cost: for this user's eyes only.
        {.mode = 0600,
         .own_regular_file_only = true,
         .folder = directory_,
         .on_folder_made = [](const std::string& folder) {
             TOVARLEN_LOG_WARN("tovarlen::usage", "The usage ledger's folder {} was missing: made it again", folder);
         }});
    // The day's file is opened at the first write; failing to open it counts as a failed write.
    std::uint64_t lost_noted = 0;
    Batch batch;  // traded with each worker's full one, which then fills the emptied one
    for (bool last = false; !last;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, kWriteInterval, [this] { return stopping_ || woken_; });
            woken_ = false;
            last = stopping_;
        }
        for (const auto& shard : shards_) {
            {
                std::lock_guard lock(shard->mutex_);
                std::swap(batch, shard->batch_);
            }
            std::size_t start = 0;
            for (const Batch::Day& day : batch.days) {
                file.append(std::string_view(batch.text).substr(start, day.end - start), day.day, day.lines);
                start = day.end;
            }
            batch.clear();
        }
        file.flush();
        lost_lines_.fetch_add(file.lost_lines() - lost_noted, std::memory_order_relaxed);
        lost_noted = file.lost_lines();
    }
}

}  // namespace tovarlen
