#pragma once

#include <cstdint>

namespace tovarlen::logging {

// Log lines that never reached their output: dropped while standard output or the file writer's
// queue was not taking them, or not written to a file that failed. Process-wide, any thread.
void count_lost_lines(std::uint64_t lines) noexcept;
std::uint64_t lost_lines() noexcept;

}  // namespace tovarlen::logging
