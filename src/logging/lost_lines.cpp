/*
 * Keeps one process-wide tally of lost lines; relaxed order is enough because the count guards no
 * other data.
 */
#include "logging/lost_lines.hpp"

#include <atomic>

namespace tovarlen::logging {
namespace {

std::atomic<std::uint64_t> lost{0};

}  // namespace

void count_lost_lines(std::uint64_t lines) noexcept {
    lost.fetch_add(lines, std::memory_order_relaxed);
}

std::uint64_t lost_lines() noexcept {
    return lost.load(std::memory_order_relaxed);
}

}  // namespace tovarlen::logging
