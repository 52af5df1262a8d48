#pragma once

// What an attempt's outcome means for the request, before any byte of an answer has reached the
// client:
//   - no connection (refused, unreachable, name or TLS failure), an answer that did not begin
//     within the first-byte limit, 529, or a refusal that says the prompt does not fit the
//     model's context: the next candidate, at once;
//   - a reset before the answer's head, 500, 502, 503, 504, 429: the same candidate again while it
//     has attempts left (honouring a retry-after), else the next one;
//   - any other answer (a success, a redirect, any other 4xx such as a content filter, a bad
//     request or a missing key): relayed as it is, so that its real reason reaches the agent.
// The request's last possible attempt relays whatever it got.

#include <optional>
#include <string_view>

#include "http_client/http_error.hpp"

namespace tovarlen {

enum class NextStep { Relay, Retry, MoveOn };

struct Verdict {
    NextStep next = NextStep::Relay;
    // How the attempt ended, as the ledger and the metrics name it: "answered", "connect",
    // "reset", "timeout", "context_length", or the status ("429", "503").
    std::string_view outcome = "answered";
};

// An attempt that got no answer.
Verdict verdict_of_failure(const http_client::HttpError& error);

// An attempt answered with `status`; for 400 and 413 the verdict rests on the body as well (see
// is_context_length_refusal), which only those need read.
Verdict verdict_of_status(int status);
bool needs_body_for_verdict(int status);
Verdict verdict_of_refusal(int status, std::string_view body);

// Whether a 400 or 413 answer says that the prompt does not fit the model's context, in the words
// llama-server, Ollama, vLLM, OpenAI and Anthropic-style servers use.
bool is_context_length_refusal(int status, std::string_view body);

}  // namespace tovarlen
