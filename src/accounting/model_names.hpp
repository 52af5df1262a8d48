#pragma once

// The model names the counters may hold. A client names any model it likes, so what the counters
// keep per model is bounded: at most kMaxNames names across all workers, each cut at kMaxNameBytes
// (on a UTF-8 boundary); names that come later are counted under kOther. Names admitted once stay.

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace tovarlen {

class ModelNames {
public:
    static constexpr std::size_t kMaxNames = 1000;
    static constexpr std::size_t kMaxNameBytes = 256;
    static constexpr std::string_view kOther = "(other)";

    // The name `model` is counted under. Thread-safe.
    std::string counted_name(std::string_view model);

private:
    std::mutex mutex_;
    std::set<std::string, std::less<>> admitted_;
    bool full_ = false;
};

}  // namespace tovarlen
