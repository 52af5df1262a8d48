#pragma once

// The health of each back end, shared by every worker. A back end (the local model, an upstream's
// base URL, the default remote) that fails `failures` times in a row is skipped for the cool-down;
// then one request may try it (the others still skip it), and its success restores it while its
// failure starts another cool-down. Nothing is ever sent to find out: only requests that were
// going there anyway tell. Each change of state is one log line.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"

namespace tovarlen {

class BackEndHealth {
public:
    using Clock = std::chrono::steady_clock;

    // Whether a request may send to a back end now.
    enum class Admission {
        Taken,    // it is up
        Trial,    // its cool-down is over and this request is the one that tries it
        Skipped,  // it is cooling down, or another request is trying it
    };

    // `back_ends`: every back end a request can reach (see back_end_keys), all up at first.
    BackEndHealth(HealthConfig config, std::vector<std::string> back_ends);

    // The back end's name as this registry keeps it, for as long as the process runs (metrics
    // label their series with it).
    std::string_view kept_name(std::string_view back_end);

    Admission admit(std::string_view back_end, Clock::time_point now = Clock::now());
    // An attempt answered (any answer that is relayed, or a refusal that is no fault of the back
    // end's), or failed with `reason` (no connection, a time-out, a reset, 429 or a 5xx).
    void succeeded(std::string_view back_end);
    void failed(std::string_view back_end, std::string_view reason, Clock::time_point now = Clock::now());

    struct State {
        std::string_view back_end;
        bool up;
        std::string last_error;  // empty when none yet
        // While it is not up: when its cool-down ends (or ended, and no request has tried it since).
        std::optional<Clock::time_point> cooling_until;
    };
    // Every back end, in name order.
    std::vector<State> states() const;

private:
    struct Entry {
        std::uint64_t failures = 0;  // in a row
        std::optional<Clock::time_point> cooling_until;
        std::optional<Clock::time_point> trial_since;  // a request is trying it after its cool-down
        std::string last_error;
    };

    HealthConfig config_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
};

// The back end a request to `back_end` (kLocalBackEnd, an upstream's name, or "default") on a
// Messages endpoint or not reaches: upstreams and the default remote have a base URL apart for
// Anthropic-style requests ("<name>/anthropic"); the local model serves every protocol at one.
std::string back_end_key(std::string_view back_end, bool messages);

// Every back end the configuration can send to.
std::vector<std::string> back_end_keys(const Config& config);

}  // namespace tovarlen
