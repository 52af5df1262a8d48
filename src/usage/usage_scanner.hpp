#pragma once

// The token usage a back end reports, read on the side as its answer passes, one scanner per
// protocol and answer form behind one interface.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "usage/token_counts.hpp"

namespace tovarlen {

// What one piece of an answer told.
struct ScanResult {
    std::optional<TokenCounts> usage;  // what it adds to the usage found before it
    std::uint32_t error_events = 0;    // in-band "event: error" events
    std::optional<std::string> model;  // the model the answer says answered
};

class UsageScanner {
public:
    virtual ~UsageScanner() = default;
    virtual ScanResult feed(std::string_view piece) = 0;
};

// How an answer comes: one JSON body, or an event stream. Chat's JSON answers are held and given
// to the scanner whole, as one piece, and have usage exactly when the body is JSON; the other
// endpoints' answers are scanned piece by piece, of any size, in bounded memory.
enum class AnswerForm { Json, EventStream };

}  // namespace tovarlen
