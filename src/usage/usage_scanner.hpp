#pragma once

// The token usage a back end reports, read on the side as its answer passes, one scanner per
// protocol and answer form behind one interface.

#include <memory>
#include <optional>
#include <string_view>

#include "types/endpoint.hpp"
#include "usage/token_counts.hpp"

namespace tovarlen {

class UsageScanner {
public:
    virtual ~UsageScanner() = default;
    // What this piece of the answer adds to the usage found before it; no value when it adds
    // nothing. A scanner of held answers is given the whole body as one piece and has a value
    // exactly when the body is the protocol's JSON.
    virtual std::optional<TokenCounts> feed(std::string_view piece) = 0;
};

// How an answer comes: one JSON body, held whole, or an event stream.
enum class AnswerForm { HeldJson, EventStream };

std::unique_ptr<UsageScanner> make_usage_scanner(Endpoint endpoint, AnswerForm form);

}  // namespace tovarlen
