#pragma once

// One request in the usage ledger: what it asked for, where it went, what came back and what it
// cost. Never any prompt or answer text.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cost/pricing.hpp"
#include "types/endpoint.hpp"
#include "types/route.hpp"

namespace tovarlen::json {
class Writer;
}  // namespace tovarlen::json

namespace tovarlen {

// The token kinds as every JSON of the ledger's names them, in the order they are written: a
// request's line ("tokens"), the dashboard's history and `tovarlen usage --json`.
inline constexpr std::array<std::pair<std::string_view, std::uint64_t TokenKinds::*>, 4> kTokenKindMembers = {{
    {"fresh_input", &TokenKinds::fresh_input},
    {"output", &TokenKinds::output},
    {"cache_read", &TokenKinds::cache_read},
    {"cache_write", &TokenKinds::cache_write},
}};

// The four members of `tokens`, in an object being written.
void write_token_kinds(json::Writer& w, const TokenKinds& tokens);

// One attempt made for a request: where it went and how it ended.
struct LedgerAttempt {
    std::string model;
    std::string upstream;           // "local", an upstream's name, "default"
    std::optional<int> status;      // the answer's, when one came
    std::optional<std::string> error;  // why it did not answer ("connect", "timeout", "reset", "context_length")
    std::chrono::microseconds duration{0};
    std::chrono::microseconds waited{0};  // before it was sent: a back-off or a retry-after

    bool operator==(const LedgerAttempt&) const = default;
};

struct LedgerEntry {
    std::chrono::system_clock::time_point time;  // when the request arrived
    std::string id;                              // the proxy's own
    Endpoint endpoint = Endpoint::Chat;
    std::optional<Route> route;  // none for a request refused before it was routed
    std::optional<int> status;   // what the client was answered; none when it left first
    bool stream = false;
    std::optional<std::string> model_asked;
    std::optional<std::string> model_routed;    // after aliases
    std::optional<std::string> model_reported;  // what the answer says answered
    std::optional<std::string> upstream;        // the back end: "local", an upstream's name, "default"
    std::optional<std::string> back_end_request_id;
    std::optional<TokenKinds> tokens;  // none when no usage arrived
    std::optional<PriceClass> pricing;  // none for a request refused before it was routed
    std::optional<std::uint64_t> cost;  // pico-dollars; none when unpriced or no usage
    std::chrono::microseconds duration{0};
    std::optional<std::chrono::microseconds> first_byte;
    bool stream_broke = false;
    // Why the back end's answer could not be read as its protocol says (a translated answer only);
    // written only then.
    std::optional<std::string> unreadable;
    bool client_left = false;
    // Sent translated to chat completions (the back end's protocol), or as it came.
    bool translated = false;
    std::optional<Protocol> back_end_protocol;  // none for a request refused before it was routed
    std::vector<LedgerAttempt> attempts;  // in order; the last is the one that answered, if any did
};

// The entry as one line of compact JSON, appended to `out`: keys in the order above (an attempt's
// too), absent values as null, times as RFC 3339 UTC with milliseconds, durations in milliseconds, cost in dollars;
// ends with '\n'.
void append_ledger_line(std::string& out, const LedgerEntry& entry);

}  // namespace tovarlen
