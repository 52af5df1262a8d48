#include "failover/judgement.hpp"

#include <array>

namespace tovarlen {
namespace {

using Next = Judgement::Next;
using Hold = Judgement::Hold;
using Health = Judgement::Health;
using Learned = Judgement::Learned;

struct StatusRule {
    int status;
    Outcome outcome;
    bool retried;  // the same candidate again while it has attempts left; else the next at once
};

// The statuses that are not relayed while another attempt can follow.
constexpr std::array<StatusRule, 6> kStatusRules = {{{429, Outcome::Status429, true},
                                                     {500, Outcome::Status500, true},
                                                     {502, Outcome::Status502, true},
                                                     {503, Outcome::Status503, true},
                                                     {504, Outcome::Status504, true},
                                                     {529, Outcome::Status529, false}}};

// The words of context-length refusals, as the servers write them:
//   OpenAI, vLLM:    "This model's maximum context length is 8192 tokens", "context_length_exceeded",
//                    "... is longer than the maximum model length of ..."
//   llama-server:    "the request exceeds the available context size", "exceed_context_size_error"
//   Ollama:          "input length exceeds the context length", "prompt too long"
//   Anthropic-style: "prompt is too long: 210000 tokens > 200000 maximum"
constexpr std::array<std::string_view, 5> kTooLongWords = {"exceed", "context", "maximum model length",
                                                           "prompt is too long", "prompt too long"};

const StatusRule* rule_of(int status) {
    for (const StatusRule& rule : kStatusRules) {
        if (rule.status == status) {
            return &rule;
        }
    }
    return nullptr;
}

bool is_success(int status) {
    return status >= 200 && status < 300;
}

bool may_refuse_the_context(int status) {
    return status == 400 || status == 413;
}

// A candidate given up with `outcome`: the same one again, or the next, or (with nothing left to
// try) the answer relayed as it came / the request failed.
Judgement given_up(const AttemptPlace& place, Judgement judgement, bool retried, bool answered) {
    if (retried && place.retries_left) {
        judgement.next = Next::RetrySame;
    } else if (place.candidates_left) {
        judgement.next = Next::MoveOn;
    } else {
        judgement.next = answered ? Next::Relay : Next::Fail;
        if (answered) {
            judgement.outcome = Outcome::Answered;
        }
    }
    return judgement;
}

Judgement judge_failure(const AttemptPlace& place, http_client::HttpError::Kind failure) {
    using Kind = http_client::HttpError::Kind;
    Judgement judgement{.next = Next::Fail};
    bool retried = false;
    switch (failure) {
        case Kind::Connect:
            judgement.outcome = Outcome::Connect;
            break;
        case Kind::Timeout:
            judgement.outcome = Outcome::Timeout;
            break;
        case Kind::Builder:
            judgement.outcome = Outcome::Request;
            break;
        default:
            judgement.outcome = Outcome::Reset;  // sent, then dropped before an answer began
            retried = true;
            break;
    }
    if (!place.failover || place.last_possible()) {
        return judgement;
    }
    judgement.health = Health::Failed;
    judgement.hold = Hold::Backoff;
    return given_up(place, judgement, retried, false);
}

// What the back end's answer teaches about the protocols it speaks and the fields it takes; a
// request it could not serve as sent is decided again.
std::optional<Judgement> judge_protocol(const AttemptKind& kind, int status, std::string_view body,
                                        Learned& learned) {
    if (kind.may_lack_protocol) {
        learned = status == 404 ? Learned::LacksProtocol : Learned::SpeaksProtocol;
        if (status == 404 && kind.can_decide_again) {
            return Judgement{.next = Next::DecideAgain, .outcome = Outcome::NotServed, .learned = learned};
        }
    }
    if (kind.translated && kind.reasoning_effort && status == 400 &&
        body.find("reasoning_effort") != std::string_view::npos) {
        learned = Learned::RefusesReasoningEffort;
        if (kind.can_decide_again) {
            return Judgement{.next = Next::DecideAgain, .outcome = Outcome::RefusedField, .learned = learned};
        }
    }
    return std::nullopt;
}

Judgement judge_answer(const AttemptPlace& place, const AttemptKind& kind, const AttemptResult& result) {
    const int status = result.status;
    const std::string_view body = result.body.value_or(std::string_view());
    Learned learned = Learned::Nothing;
    if (std::optional<Judgement> again = judge_protocol(kind, status, body, learned)) {
        return *again;
    }
    if (kind.local_stream && status == 400 && says_prompt_too_long(body)) {
        return {.next = Next::FallBack, .outcome = Outcome::ContextLength, .learned = learned, .too_long = true};
    }
    const StatusRule* rule = rule_of(status);
    Judgement judgement{.learned = learned};
    if (place.failover) {
        judgement.health = rule != nullptr ? Health::Failed : Health::Succeeded;
    }
    if (!place.failover || place.last_possible()) {
        return judgement;
    }
    if (may_refuse_the_context(status) && says_prompt_too_long(body)) {
        // It answered; the prompt was too long for it.
        judgement.outcome = Outcome::ContextLength;
        judgement.too_long = true;
        return given_up(place, judgement, false, true);
    }
    if (rule == nullptr) {
        judgement.peek_first = kind.relayed_as_it_comes && is_success(status) && !result.body;
        return judgement;
    }
    judgement.outcome = rule->outcome;
    if (result.retry_after && *result.retry_after > place.max_wait) {
        return given_up(place, judgement, false, true);  // longer than is waited for: the next at once
    }
    judgement.hold = result.retry_after ? Hold::RetryAfter : Hold::Backoff;
    return given_up(place, judgement, rule->retried, true);
}

}  // namespace

std::string_view outcome_name(Outcome outcome) noexcept {
    switch (outcome) {
        case Outcome::Answered:
            return "answered";
        case Outcome::Connect:
            return "connect";
        case Outcome::Timeout:
            return "timeout";
        case Outcome::Request:
            return "request";
        case Outcome::Reset:
            return "reset";
        case Outcome::Status429:
            return "429";
        case Outcome::Status500:
            return "500";
        case Outcome::Status502:
            return "502";
        case Outcome::Status503:
            return "503";
        case Outcome::Status504:
            return "504";
        case Outcome::Status529:
            return "529";
        case Outcome::ContextLength:
            return "context_length";
        case Outcome::NotServed:
            return "not_served";
        case Outcome::RefusedField:
            return "refused_field";
    }
    return "answered";
}

bool says_prompt_too_long(std::string_view body) noexcept {
    for (const std::string_view words : kTooLongWords) {
        if (body.find(words) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

BodyNeed body_needed(const AttemptPlace& place, const AttemptKind& kind, int status) noexcept {
    if (kind.fallback && !is_success(status)) {
        return BodyNeed::Whole;
    }
    if ((kind.local_stream && status == 400) || (kind.translated && !is_success(status))) {
        return BodyNeed::Refusal;
    }
    if (place.failover && !place.last_possible() && may_refuse_the_context(status)) {
        return BodyNeed::Prefix;
    }
    return BodyNeed::None;
}

Judgement judge(const AttemptPlace& place, const AttemptKind& kind, const AttemptResult& result) {
    if (result.failure) {
        return judge_failure(place, *result.failure);
    }
    return judge_answer(place, kind, result);
}

}  // namespace tovarlen
