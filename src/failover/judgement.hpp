#pragma once

// What one attempt's outcome means for its request: the one decision of the retry loop, made
// before any byte of an answer has reached the client, as a pure function of where the attempt
// stands, what was sent and what came back.
//
// With failover configured:
//   - no connection (refused, unreachable, name or TLS failure), an answer that did not begin
//     within the first-byte limit, 529, or a refusal that says the prompt does not fit the model's
//     context: the next candidate, at once;
//   - a reset before the answer's head, 500, 502, 503, 504, 429: the same candidate again while it
//     has attempts left (after the retry-after it asked for, or a back-off), else the next one;
//   - any other answer (a success, a redirect, any other 4xx such as a content filter, a bad
//     request or a missing key): relayed as it is, so that its real reason reaches the agent.
// Whatever the request's last possible attempt brings is relayed as it came. Without failover a
// request makes one attempt, but for three things that hold either way: a chat stream the local
// model refuses as too long for its context falls back to its remote upstream; a back end that
// answers 404 to a protocol it was thought to speak is sent the request again translated to chat
// completions; a chat back end that refuses a translated request's reasoning_effort is sent it again
// without.

#include <chrono>
#include <optional>
#include <string_view>

#include "http_client/http_error.hpp"

namespace tovarlen {

// How an attempt ended, as the ledger and the metrics name it (see outcome_name).
enum class Outcome {
    Answered,       // relayed
    Connect,        // no connection
    Timeout,        // the answer did not begin in time
    Request,        // the request could not be made
    Reset,          // sent, then dropped before an answer began
    Status429,
    Status500,
    Status502,
    Status503,
    Status504,
    Status529,
    ContextLength,  // refused as too long for the model's context
    NotServed,      // 404 to a protocol the back end was thought to speak
    RefusedField,   // a translated request's reasoning_effort refused
};

// "answered", "connect", "timeout", "request", "reset", "429" ... "529", "context_length",
// "not_served", "refused_field".
std::string_view outcome_name(Outcome outcome) noexcept;

// Whether a refusal's text says that the prompt does not fit the model's context: it names the
// context or says a limit was exceeded (as llama-server, Ollama, vLLM and OpenAI-style servers word
// it), or the prompt is too long or past the maximum model length (Anthropic-style servers, vLLM).
// Letter case counts: "Context" alone is not read as the context.
bool says_prompt_too_long(std::string_view body) noexcept;

// Where the attempt stands in its request.
struct AttemptPlace {
    bool failover = false;         // fallbacks or retries configured
    bool retries_left = false;     // this candidate may be tried again
    bool candidates_left = false;  // another candidate may follow
    std::chrono::milliseconds max_wait{0};  // the longest retry-after waited for

    // Nothing may follow: whatever comes is relayed.
    bool last_possible() const noexcept { return !retries_left && !candidates_left; }
};

// What was sent, as far as its answer's meaning goes.
struct AttemptKind {
    bool local_stream = false;      // a chat stream to the local model
    bool fallback = false;          // that stream's remote fallback: its refusals are read and logged
    bool translated = false;        // sent as a chat completion: its refusals are read to translate them
    bool reasoning_effort = false;  // translated with a reasoning_effort
    bool may_lack_protocol = false;  // sent as it came to a back end not yet seen to speak its protocol
    bool can_decide_again = false;   // the candidate can be decided again (translated, or without the field)
    bool relayed_as_it_comes = false;  // a stream, or an endpoint relayed byte for byte
};

// What came back.
struct AttemptResult {
    std::optional<http_client::HttpError::Kind> failure;  // no answer began
    int status = 0;
    std::optional<std::string_view> body;  // in hand when body_needed asked for it
    std::optional<std::chrono::milliseconds> retry_after;
};

// How much of an answer's body the judgement needs, before it is made.
enum class BodyNeed {
    None,
    Prefix,   // its first 64 KiB, to judge a refusal; relayed with the rest if it is relayed
    Refusal,  // a refusal's text, read whole up to 64 KiB (unreadable past it), relayed as read
    Whole,    // a fallback's refusal, read whole and relayed as read
};
BodyNeed body_needed(const AttemptPlace& place, const AttemptKind& kind, int status) noexcept;

struct Judgement {
    enum class Next {
        Relay,        // the answer goes to the client
        Fail,         // no answer: the client gets the proxy's 502
        RetrySame,    // the same candidate again
        MoveOn,       // the next candidate
        DecideAgain,  // the same candidate decided again (translated, or without the refused field)
        FallBack,     // a local stream's remote fallback
    };
    // How long the back end is left alone by this request before it is sent to again.
    enum class Hold { None, Backoff, RetryAfter };
    enum class Health { Unchanged, Failed, Succeeded };
    enum class Learned { Nothing, LacksProtocol, SpeaksProtocol, RefusesReasoningEffort };

    Next next = Next::Relay;
    Outcome outcome = Outcome::Answered;
    Hold hold = Hold::None;
    Health health = Health::Unchanged;
    Learned learned = Learned::Nothing;
    bool too_long = false;    // this back end and model are not tried again for the request
    bool peek_first = false;  // a stream's first bytes are read before its head is relayed

    bool operator==(const Judgement&) const = default;
};

Judgement judge(const AttemptPlace& place, const AttemptKind& kind, const AttemptResult& result);

}  // namespace tovarlen
