#pragma once

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <random>

namespace tovarlen {

// The wait before trying a candidate again after its `retry`-th failure (1 for the first): 250 ms
// doubling each time up to 2 s, jittered to between half and all of it, so that requests that
// failed together do not come back together.
template <class Random>
std::chrono::milliseconds backoff(std::uint64_t retry, Random& random) {
    const std::uint64_t shift = retry <= 1 ? 0 : std::min<std::uint64_t>(retry - 1, 3);
    const std::int64_t full = std::min<std::int64_t>(250 << shift, 2000);
    std::uniform_int_distribution<std::int64_t> jitter(full / 2, full);
    return std::chrono::milliseconds(jitter(random));
}

}  // namespace tovarlen
