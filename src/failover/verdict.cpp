#include "failover/verdict.hpp"

#include <array>

#include "text/ascii.hpp"

namespace tovarlen {
namespace {

// Lower-case phrases of context-length refusals:
//   OpenAI, vLLM:    "This model's maximum context length is 8192 tokens", "context_length_exceeded",
//                    "... is longer than the maximum model length of ..."
//   llama-server:    "the request exceeds the available context size", "exceed_context_size_error"
//   Ollama:          "input length exceeds the context length", "prompt too long"
//   Anthropic-style: "prompt is too long: 210000 tokens > 200000 maximum"
constexpr std::array<std::string_view, 10> kContextPhrases = {
    "context_length_exceeded", "maximum context length", "exceeds the available context", "exceed_context_size",
    "context length",          "context size",           "context window",                "maximum model length",
    "prompt is too long",      "prompt too long"};

struct StatusStep {
    int status;
    NextStep next;
    std::string_view outcome;
};

// The statuses that are not relayed while another attempt can follow.
constexpr std::array<StatusStep, 6> kStatusSteps = {{{429, NextStep::Retry, "429"},
                                                     {500, NextStep::Retry, "500"},
                                                     {502, NextStep::Retry, "502"},
                                                     {503, NextStep::Retry, "503"},
                                                     {504, NextStep::Retry, "504"},
                                                     {529, NextStep::MoveOn, "529"}}};

}  // namespace

Verdict verdict_of_failure(const http_client::HttpError& error) {
    switch (error.kind()) {
        case http_client::HttpError::Kind::Connect:
            return {NextStep::MoveOn, "connect"};
        case http_client::HttpError::Kind::Timeout:
            return {NextStep::MoveOn, "timeout"};
        case http_client::HttpError::Kind::Builder:
            return {NextStep::MoveOn, "request"};
        default:
            // Sent, then dropped before an answer began (a reset, an empty or broken reply).
            return {NextStep::Retry, "reset"};
    }
}

Verdict verdict_of_status(int status) {
    for (const StatusStep& step : kStatusSteps) {
        if (step.status == status) {
            return {step.next, step.outcome};
        }
    }
    return {NextStep::Relay, "answered"};
}

bool needs_body_for_verdict(int status) {
    return status == 400 || status == 413;
}

Verdict verdict_of_refusal(int status, std::string_view body) {
    if (is_context_length_refusal(status, body)) {
        return {NextStep::MoveOn, "context_length"};
    }
    return verdict_of_status(status);
}

bool is_context_length_refusal(int status, std::string_view body) {
    if (!needs_body_for_verdict(status)) {
        return false;
    }
    const std::string text = lower_ascii(body);
    for (const std::string_view phrase : kContextPhrases) {
        if (text.find(phrase) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace tovarlen
