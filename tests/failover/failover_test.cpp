// Failover's decisions without sockets: which models a request may go to, what each outcome of an
// attempt means, how long a retry-after asks to wait, and how a back end's health changes.

#include "failover/candidates.hpp"

#include <gtest/gtest.h>

#include <random>

#include "failover/backoff.hpp"
#include "failover/health.hpp"
#include "failover/retry_after.hpp"
#include "failover/judgement.hpp"

namespace tovarlen {
namespace {

using namespace std::chrono_literals;

// The expected lists follow from three rules: the asked model comes first, the first entry whose
// pattern matches adds its models in order, and a name already listed is not added again. Entries
// are not chained: "claude-sonnet" brings in "gpt-4o" from the second entry, but not the
// "gpt-4o-mini" that the third entry gives for "gpt-4o".
TEST(Candidates, TheModelThenTheFirstMatchingEntrysModels) {
    // Order matters: "claude-3-5-haiku-2024" matches both claude patterns, so the narrower one has
    // to stand first to be the one used. "gpt-4o" has no star and matches that name alone, which
    // is why "gpt-4o-2024" gets no fallback.
    const std::vector<FallbackConfig> fallbacks = {
        {"claude-*-haiku-*", {"qwen-local", "claude-3-5-haiku"}},
        {"claude-*", {"gpt-4o", "claude-sonnet", "gpt-4o"}},
        {"gpt-4o", {"gpt-4o-mini"}},
    };
    struct Case {
        std::string model;
        std::vector<std::string> candidates;
    };
    const Case cases[] = {
        {"claude-3-5-haiku-2024", {"claude-3-5-haiku-2024", "qwen-local", "claude-3-5-haiku"}},
        {"claude-sonnet", {"claude-sonnet", "gpt-4o"}},  // itself and repeats once only
        {"gpt-4o", {"gpt-4o", "gpt-4o-mini"}},
        {"gpt-4o-2024", {"gpt-4o-2024"}},
        {"", {""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(candidate_models(fallbacks, c.model), c.candidates) << c.model;
    }
    // Without any entries the asked model is still returned, so the caller has one candidate to
    // try.
    EXPECT_EQ(candidate_models({}, "m"), std::vector<std::string>{"m"});
}

// Where an attempt stands: failover or not, attempts left on this candidate, candidates after it.
AttemptPlace place(bool failover, bool retries_left, bool candidates_left) {
    // The last field is the longest retry-after that is waited for. With 10 s, an answer asking
    // for 2000 ms is retried on the same candidate, and one asking for 20'000 ms is not.
    return {failover, retries_left, candidates_left, 10s};
}

// An attempt that brought a status. An absent body or retry_after is different from an empty body
// or a wait of 0, so cases that don't care leave them out instead of passing a blank.
AttemptResult answer(int status, std::optional<std::string_view> body = std::nullopt,
                     std::optional<std::chrono::milliseconds> retry_after = std::nullopt) {
    return {.status = status, .body = body, .retry_after = retry_after};
}

// An attempt that ended without a usable answer: the failure alone is set and the other fields
// keep their defaults.
AttemptResult failure(http_client::HttpError::Kind kind) {
    return {.failure = kind};
}

// Every way an attempt can end, and what the request does next: the retry loop carries out
// exactly this.
TEST(Judgement, WhatEachOutcomeMeansWhereTheAttemptStands) {
    using Next = Judgement::Next;
    using Hold = Judgement::Hold;
    using Health = Judgement::Health;
    using Learned = Judgement::Learned;
    using Kind = http_client::HttpError::Kind;
    // With no flag set the verdict rests on the place and the result alone: the same 503 is
    // relayed without failover and retried with it.
    const AttemptKind plain{};
    // A 200 for this kind sets peek_first while another attempt is possible. On the last attempt
    // there is nothing left to switch to, so the same 200 leaves it unset.
    const AttemptKind stream{.relayed_as_it_comes = true};
    // The two refusals of this kind differ in their wording: "exceeds the context length" is read
    // as too long and falls back, while "Context window too small" is not, because of its capital
    // letter, and is relayed.
    const AttemptKind local_stream{.local_stream = true, .relayed_as_it_comes = true};
    // can_decide_again is what separates this kind from unproven_once. With it a 404 sends the
    // request back for a new decision; without it the 404 is relayed and just the lesson about the
    // protocol is kept. A 500 teaches the opposite, that the protocol is spoken.
    const AttemptKind unproven{.may_lack_protocol = true, .can_decide_again = true, .relayed_as_it_comes = true};
    const AttemptKind unproven_once{.may_lack_protocol = true, .relayed_as_it_comes = true};
    // A 400 that names reasoning_effort as unrecognized leads to a new decision, and the judgement
    // carries what was learned so that the field's refusal can be remembered.
    const AttemptKind effort{.translated = true, .reasoning_effort = true, .can_decide_again = true};
    const std::string_view too_long = R"({"error":"input length exceeds the context length"})";
    // The judgement names the fields a case is about and leaves the rest at their defaults. Those
    // are compared too, so a case with {} also fails on an unexpected hold, health or learned
    // value.
    struct Case {
        std::string what;
        AttemptPlace place;
        AttemptKind kind;
        AttemptResult result;
        Judgement judgement;
    };
    // With failover on, a retryable result gives RetrySame while attempts are left, else MoveOn
    // while candidates are left, else Relay, or Fail when there is no answer to relay. Some
    // results skip the attempts left: a 529, a retry-after that is too long, a prompt that is too
    // long, a refused connection and a request that could not be built. Health is Failed for 429
    // and the 5xx cases but Succeeded for the other 4xx ones, which tell about the request and not
    // the back end. The time-out on the last attempt leaves hold and health at their defaults.
    const Case cases[] = {
        // Without failover: one attempt, relayed whatever it brings.
        {"no failover, 200", place(false, false, false), plain, answer(200), {}},
        {"no failover, 503", place(false, false, false), plain, answer(503), {}},
        {"no failover, no connection", place(false, false, false), plain, failure(Kind::Connect),
         {.next = Next::Fail, .outcome = Outcome::Connect}},
        // Retried statuses, with a back-off or the retry-after asked for.
        {"503, attempts left", place(true, true, true), plain, answer(503),
         {.next = Next::RetrySame, .outcome = Outcome::Status503, .hold = Hold::Backoff, .health = Health::Failed}},
        {"429 asking 2 s", place(true, true, true), plain, answer(429, std::nullopt, 2000ms),
         {.next = Next::RetrySame, .outcome = Outcome::Status429, .hold = Hold::RetryAfter, .health = Health::Failed}},
        {"429 asking longer than is waited for", place(true, true, true), plain, answer(429, std::nullopt, 20'000ms),
         {.next = Next::MoveOn, .outcome = Outcome::Status429, .health = Health::Failed}},
        {"429 asking longer, no candidate left", place(true, true, false), plain, answer(429, std::nullopt, 20'000ms),
         {.next = Next::Relay, .outcome = Outcome::Answered, .health = Health::Failed}},
        {"500, no attempt left", place(true, false, true), plain, answer(500),
         {.next = Next::MoveOn, .outcome = Outcome::Status500, .hold = Hold::Backoff, .health = Health::Failed}},
        {"500 on the last possible attempt", place(true, false, false), plain, answer(500),
         {.health = Health::Failed}},
        {"529 moves on at once", place(true, true, true), plain, answer(529),
         {.next = Next::MoveOn, .outcome = Outcome::Status529, .hold = Hold::Backoff, .health = Health::Failed}},
        // Refusals read for their reason.
        {"400 too long for the context", place(true, true, true), plain, answer(400, too_long),
         {.next = Next::MoveOn, .outcome = Outcome::ContextLength, .health = Health::Succeeded, .too_long = true}},
        {"413 too long, no candidate left", place(true, true, false), plain, answer(413, too_long),
         {.next = Next::Relay, .health = Health::Succeeded, .too_long = true}},
        {"400 for another reason", place(true, true, true), plain, answer(400, R"({"error":"bad role"})"),
         {.health = Health::Succeeded}},
        {"other 4xx relayed", place(true, true, true), plain, answer(401), {.health = Health::Succeeded}},
        // Answers that begin: a stream is peeked before its head is relayed.
        {"a stream begins", place(true, true, true), stream, answer(200), {.health = Health::Succeeded, .peek_first = true}},
        {"a whole answer", place(true, true, true), plain, answer(200), {.health = Health::Succeeded}},
        {"a stream on the last attempt", place(true, false, false), stream, answer(200), {.health = Health::Succeeded}},
        // No answer.
        {"reset, attempts left", place(true, true, true), plain, failure(Kind::Request),
         {.next = Next::RetrySame, .outcome = Outcome::Reset, .hold = Hold::Backoff, .health = Health::Failed}},
        {"reset, none left", place(true, false, true), plain, failure(Kind::Body),
         {.next = Next::MoveOn, .outcome = Outcome::Reset, .hold = Hold::Backoff, .health = Health::Failed}},
        {"no connection, no candidate left", place(true, true, false), plain, failure(Kind::Connect),
         {.next = Next::Fail, .outcome = Outcome::Connect, .hold = Hold::Backoff, .health = Health::Failed}},
        {"time-out on the last attempt", place(true, false, false), plain, failure(Kind::Timeout),
         {.next = Next::Fail, .outcome = Outcome::Timeout}},
        {"a bad request", place(true, true, true), plain, failure(Kind::Builder),
         {.next = Next::MoveOn, .outcome = Outcome::Request, .hold = Hold::Backoff, .health = Health::Failed}},
        {"undecodable", place(true, true, true), plain, failure(Kind::Decode),
         {.next = Next::RetrySame, .outcome = Outcome::Reset, .hold = Hold::Backoff, .health = Health::Failed}},
        // A local stream too long for the local context falls back, failover or not.
        {"local stream refused as too long", place(false, false, false), local_stream, answer(400, too_long),
         {.next = Next::FallBack, .outcome = Outcome::ContextLength, .too_long = true}},
        {"local stream refused otherwise", place(false, false, false), local_stream,
         answer(400, R"({"error":"Context window too small"})"), {}},
        // What a back end teaches about its protocols and fields.
        {"404 to a protocol thought spoken", place(false, false, false), unproven, answer(404),
         {.next = Next::DecideAgain, .outcome = Outcome::NotServed, .learned = Learned::LacksProtocol}},
        {"404 that cannot be sent again", place(false, false, false), unproven_once, answer(404),
         {.learned = Learned::LacksProtocol}},
        {"the protocol is spoken", place(false, false, false), unproven, answer(500),
         {.learned = Learned::SpeaksProtocol}},
        {"reasoning_effort refused", place(false, false, false), effort,
         answer(400, R"({"error":{"message":"Unrecognized request argument: reasoning_effort"}})"),
         {.next = Next::DecideAgain, .outcome = Outcome::RefusedField, .learned = Learned::RefusesReasoningEffort}},
    };
    for (const Case& c : cases) {
        // judge gets all it needs as arguments and returns what to do, so a case needs no back
        // end, no clock and no waiting.
        const Judgement judged = judge(c.place, c.kind, c.result);
        EXPECT_EQ(judged.next, c.judgement.next) << c.what;
        // Outcomes are compared by name so that a mismatch prints readable text.
        EXPECT_EQ(outcome_name(judged.outcome), outcome_name(c.judgement.outcome)) << c.what;
        EXPECT_EQ(judged.hold, c.judgement.hold) << c.what;
        EXPECT_EQ(judged.health, c.judgement.health) << c.what;
        EXPECT_EQ(judged.learned, c.judgement.learned) << c.what;
        EXPECT_EQ(judged.too_long, c.judgement.too_long) << c.what;
        EXPECT_EQ(judged.peek_first, c.judgement.peek_first) << c.what;
    }
}

// One detector of refusals that say the prompt does not fit, in the words the servers use.
TEST(Judgement, RefusalsThatSayThePromptIsTooLong) {
    // A true result makes judge move on or fall back instead of relaying the refusal, so both
    // directions matter. The bodies that must give false hold tempting words, "prompt" in the
    // filter message and "too large" in the entity one, which shows that a single such word is not
    // enough.
    const std::pair<std::string_view, bool> cases[] = {
        // OpenAI and vLLM
        {R"({"error":{"message":"This model's maximum context length is 8192 tokens. However, you requested 9000 tokens","code":"context_length_exceeded"}})", true},
        {R"({"object":"error","message":"The prompt (9000 tokens) is longer than the maximum model length of 8192"})", true},
        // llama-server
        {R"({"error":{"code":400,"message":"the request exceeds the available context size, try increasing it","type":"exceed_context_size_error"}})", true},
        // Ollama
        {R"({"error":"input length exceeds the context length"})", true},
        {R"({"error":"prompt too long; exceeded max context length by 12 tokens"})", true},
        // Anthropic-style
        {R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 210000 tokens > 200000 maximum"}})", true},
        // not the context
        {R"({"error":{"message":"The response was filtered due to the prompt triggering content management policy","code":"content_filter"}})", false},
        {R"({"error":{"message":"Invalid 'messages[0].role'","type":"invalid_request_error"}})", false},
        {R"({"error":"request entity too large"})", false},
        {R"({"error":"Context window too small"})", false},  // letter case counts
    };
    for (const auto& [body, too_long] : cases) {
        EXPECT_EQ(says_prompt_too_long(body), too_long) << body;
    }
}

// What of an answer's body is read before it is judged.
TEST(Judgement, TheBodyReadToJudgeAnAnswer) {
    struct Case {
        AttemptPlace place;
        AttemptKind kind;
        int status;
        BodyNeed need;
    };
    // The need depends on what could still be done with the text. Even without failover, a 400 to
    // a local stream, a 502 to a fallback and a translated 429 are read, while a plain 400 is not.
    // A plain 400 or 413 needs a prefix when failover leaves another attempt or candidate, because
    // its wording can then change the next step. A plain 429 is judged by its status and
    // retry-after, without its body.
    const Case cases[] = {
        {place(false, false, false), {.local_stream = true}, 400, BodyNeed::Refusal},
        {place(false, false, false), {.local_stream = true}, 500, BodyNeed::None},
        {place(false, false, false), {.fallback = true}, 502, BodyNeed::Whole},
        {place(false, false, false), {.fallback = true}, 200, BodyNeed::None},
        {place(false, false, false), {.translated = true}, 429, BodyNeed::Refusal},
        {place(true, true, false), {}, 400, BodyNeed::Prefix},
        {place(true, false, true), {}, 413, BodyNeed::Prefix},
        {place(true, false, false), {}, 400, BodyNeed::None},  // the last possible attempt is relayed as it comes
        {place(false, false, false), {}, 400, BodyNeed::None},
        {place(true, true, true), {}, 429, BodyNeed::None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(body_needed(c.place, c.kind, c.status), c.need) << c.status;
    }
}

TEST(RetryAfter, SecondsOrAnHttpDate) {
    // A fixed moment, Thursday 17 December 2026 at 10:00 UTC, makes the waits for dates exact:
    // "10:00:03 GMT" is 3000 ms away, whenever the test runs.
    const auto now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + 10h;
    struct Case {
        std::string value;
        std::optional<std::chrono::milliseconds> wait;
    };
    // The value is whole seconds, spaces around them allowed, or a date in one of the three forms
    // HTTP knows. A number too large to hold becomes 365 days instead of overflowing, and a past
    // date gives 0, not a negative wait. Text that is neither, such as "-1" or "1.5", gives no
    // value, which is not the same as a wait of 0.
    const Case cases[] = {
        {"2", 2000ms},
        {" 0 ", 0ms},
        {"120", 120'000ms},
        {"99999999999999999999999", std::chrono::hours(24 * 365)},
        {"Thu, 17 Dec 2026 10:00:03 GMT", 3000ms},
        {"Thursday, 17-Dec-26 10:01:00 GMT", 60'000ms},
        {"Thu Dec 17 10:00:05 2026", 5000ms},
        {"Wed, 16 Dec 2026 10:00:00 GMT", 0ms},  // already past
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"soon", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(retry_after_wait(c.value, now), c.wait) << c.value;
    }
}

// Both ranges run from half of a wait to the whole of it: 125 to 250 ms for attempt 1 and 1000 to
// 2000 ms for attempt 9. They don't overlap, so the wait grows with the attempt number whatever
// the jitter.
TEST(Backoff, HundredsOfMillisecondsJitteredAndBounded) {
    // The fixed seed keeps the draws repeatable, and the 200 rounds sample the jitter widely
    // instead of testing one value.
    std::minstd_rand random(7);
    for (int i = 0; i < 200; ++i) {
        const auto first = backoff(1, random);
        EXPECT_GE(first, 125ms);
        EXPECT_LE(first, 250ms);
        const auto later = backoff(9, random);
        EXPECT_GE(later, 1000ms);
        EXPECT_LE(later, 2000ms);
    }
    // A number below the first attempt must still give a wait within the first attempt's upper
    // bound.
    EXPECT_LE(backoff(0, random), 250ms);
}

// Three failures in a row take a back end out for the cool-down; then one request tries it while
// the others still skip it; its success brings it back, its failure starts another cool-down.
TEST(Health, CoolsDownAfterFailuresAndTriesOneRequestAfter) {
    // Three failures in a row and a cool-down of 10 s. The calls that depend on time take it as an
    // argument, so the test moves through the cool-down by adding to t0 and does not sleep.
    BackEndHealth health({3, 10}, {"a", "b"});
    using Admission = BackEndHealth::Admission;
    const auto t0 = BackEndHealth::Clock::now();
    health.failed("a", "503", t0);
    health.failed("a", "503", t0);
    // Two failures are one short of the limit, so the back end is still used.
    EXPECT_EQ(health.admit("a", t0), Admission::Taken);
    health.succeeded("a");  // a success clears the count
    // These failures all happen at t0, so the cool-down runs until t0 + 10s: a request at 9 s is
    // skipped, and one at exactly 10 s is already let through as the trial.
    for (int i = 0; i < 3; ++i) {
        health.failed("a", "connect", t0);
    }
    EXPECT_EQ(health.admit("a", t0 + 9s), Admission::Skipped);
    // Failures are counted for each back end by itself, so "b" is not affected by the cool-down of
    // "a".
    EXPECT_EQ(health.admit("b", t0 + 9s), Admission::Taken);
    EXPECT_EQ(health.admit("a", t0 + 10s), Admission::Trial);
    EXPECT_EQ(health.admit("a", t0 + 11s), Admission::Skipped);  // while one request tries it
    health.failed("a", "timeout", t0 + 11s);                       // the trial fails: cooling again
    // The new cool-down runs from the trial's failure at t0 + 11s, not from the first failures, so
    // t0 + 20s is still inside it and t0 + 21s is its end. One failure is enough here, while a
    // back end that is up needs three in a row.
    EXPECT_EQ(health.admit("a", t0 + 20s), Admission::Skipped);
    EXPECT_EQ(health.admit("a", t0 + 21s), Admission::Trial);
    health.succeeded("a");
    // The same moment as the trial above, now without waiting: the success alone ends the trial
    // state.
    EXPECT_EQ(health.admit("a", t0 + 21s), Admission::Taken);

    const auto states = health.states();
    // An assertion that stops the test, because the lines below index into states.
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].back_end, "a");
    EXPECT_TRUE(states[0].up);
    // The success brings the back end up but does not erase its last error: "timeout" from the
    // failed trial is still reported.
    EXPECT_EQ(states[0].last_error, "timeout");
}

// A trial whose request never told how it went (its client left) does not keep the back end out
// for good: another request may try it after a cool-down of its own.
TEST(Health, AnAbandonedTrialIsGivenUp) {
    // One failure is enough here, and the cool-down lasts 5 s.
    BackEndHealth health({1, 5}, {"a"});
    const auto t0 = BackEndHealth::Clock::now();
    health.failed("a", "503", t0);
    EXPECT_EQ(health.admit("a", t0 + 5s), BackEndHealth::Admission::Trial);
    // Neither succeeded nor failed has been called since the trial began at t0 + 5s. Four seconds
    // later it still holds the place; at five seconds, t0 + 10s, it is given up and the next
    // request becomes the trial.
    EXPECT_EQ(health.admit("a", t0 + 9s), BackEndHealth::Admission::Skipped);
    EXPECT_EQ(health.admit("a", t0 + 10s), BackEndHealth::Admission::Trial);
}

TEST(Health, EveryConfiguredBackEndHasAName) {
    Config config;
    config.upstreams = {{.name = "team", .url = "https://team/v1", .anthropic_url = "https://team/anthropic"},
                        {.name = "lab", .url = "https://lab/v1"}};
    // The local back end and the two default keys come first, though nothing is configured for
    // them here, then the upstreams in the order of the configuration. An upstream gets an
    // "/anthropic" key when it has an anthropic_url, so "team" has two keys and "lab" has one.
    EXPECT_EQ(back_end_keys(config),
              (std::vector<std::string>{"local", "default", "default/anthropic", "team", "team/anthropic", "lab"}));
    // The local back end keeps one key even when the flag is set, where "team" gets its second
    // one. These keys must agree with the list above, which names them in the same form.
    EXPECT_EQ(back_end_key("local", true), "local");
    EXPECT_EQ(back_end_key("team", true), "team/anthropic");
    EXPECT_EQ(back_end_key("team", false), "team");
}

}  // namespace
}  // namespace tovarlen
