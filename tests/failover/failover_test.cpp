// Failover's decisions without sockets: which models a request may go to, what each outcome of an
// attempt means, how long a retry-after asks to wait, and how a back end's health changes.

#include "failover/candidates.hpp"

#include <gtest/gtest.h>

#include <random>

#include "failover/backoff.hpp"
#include "failover/health.hpp"
#include "failover/retry_after.hpp"
#include "failover/verdict.hpp"

namespace tovarlen {
namespace {

using namespace std::chrono_literals;

TEST(Candidates, TheModelThenTheFirstMatchingEntrysModels) {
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
    EXPECT_EQ(candidate_models({}, "m"), std::vector<std::string>{"m"});
}

TEST(Verdict, WhatEachStatusMeans) {
    struct Case {
        int status;
        NextStep next;
        std::string_view outcome;
    };
    const Case cases[] = {
        {200, NextStep::Relay, "answered"}, {201, NextStep::Relay, "answered"}, {302, NextStep::Relay, "answered"},
        {401, NextStep::Relay, "answered"}, {403, NextStep::Relay, "answered"}, {404, NextStep::Relay, "answered"},
        {408, NextStep::Relay, "answered"}, {422, NextStep::Relay, "answered"}, {429, NextStep::Retry, "429"},
        {500, NextStep::Retry, "500"},      {501, NextStep::Relay, "answered"}, {502, NextStep::Retry, "502"},
        {503, NextStep::Retry, "503"},      {504, NextStep::Retry, "504"},      {529, NextStep::MoveOn, "529"},
    };
    for (const Case& c : cases) {
        const Verdict verdict = verdict_of_status(c.status);
        EXPECT_EQ(verdict.next, c.next) << c.status;
        EXPECT_EQ(verdict.outcome, c.outcome) << c.status;
    }
}

TEST(Verdict, RefusalsOfTheContextMoveOnOthersAreRelayed) {
    struct Case {
        int status;
        std::string body;
        bool context;
    };
    const Case cases[] = {
        // OpenAI and vLLM
        {400, R"({"error":{"message":"This model's maximum context length is 8192 tokens. However, you requested 9000 tokens","code":"context_length_exceeded"}})", true},
        {400, R"({"object":"error","message":"The prompt (9000 tokens) is longer than the maximum model length of 8192"})", true},
        // llama-server
        {400, R"({"error":{"code":400,"message":"the request exceeds the available context size, try increasing it","type":"exceed_context_size_error"}})", true},
        // Ollama
        {400, R"({"error":"input length exceeds the context length"})", true},
        {413, R"({"error":"prompt too long; exceeded max context length by 12 tokens"})", true},
        // Anthropic-style
        {400, R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 210000 tokens > 200000 maximum"}})", true},
        // not the context
        {400, R"({"error":{"message":"The response was filtered due to the prompt triggering content management policy","code":"content_filter"}})", false},
        {400, R"({"error":{"message":"Invalid 'messages[0].role'","type":"invalid_request_error"}})", false},
        {413, R"({"error":"request entity too large"})", false},
        {401, R"({"error":"maximum context length: no key"})", false},  // only 400 and 413 are read
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_context_length_refusal(c.status, c.body), c.context) << c.body;
        const Verdict verdict = verdict_of_refusal(c.status, c.body);
        EXPECT_EQ(verdict.next, c.context ? NextStep::MoveOn : NextStep::Relay) << c.body;
        EXPECT_EQ(verdict.outcome, c.context ? "context_length" : "answered") << c.body;
    }
    EXPECT_TRUE(needs_body_for_verdict(400));
    EXPECT_TRUE(needs_body_for_verdict(413));
    EXPECT_FALSE(needs_body_for_verdict(429));
}

TEST(Verdict, AFailureWithoutAnAnswer) {
    using Kind = http_client::HttpError::Kind;
    struct Case {
        Kind kind;
        NextStep next;
        std::string_view outcome;
    };
    const Case cases[] = {
        {Kind::Connect, NextStep::MoveOn, "connect"}, {Kind::Timeout, NextStep::MoveOn, "timeout"},
        {Kind::Request, NextStep::Retry, "reset"},    {Kind::Body, NextStep::Retry, "reset"},
        {Kind::Decode, NextStep::Retry, "reset"},     {Kind::Builder, NextStep::MoveOn, "request"},
    };
    for (const Case& c : cases) {
        const Verdict verdict = verdict_of_failure(http_client::HttpError(c.kind, "http://h", {}));
        EXPECT_EQ(verdict.next, c.next) << c.outcome;
        EXPECT_EQ(verdict.outcome, c.outcome);
    }
}

TEST(RetryAfter, SecondsOrAnHttpDate) {
    const auto now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + 10h;
    struct Case {
        std::string value;
        std::optional<std::chrono::milliseconds> wait;
    };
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

TEST(Backoff, HundredsOfMillisecondsJitteredAndBounded) {
    std::minstd_rand random(7);
    for (int i = 0; i < 200; ++i) {
        const auto first = backoff(1, random);
        EXPECT_GE(first, 125ms);
        EXPECT_LE(first, 250ms);
        const auto later = backoff(9, random);
        EXPECT_GE(later, 1000ms);
        EXPECT_LE(later, 2000ms);
    }
    EXPECT_LE(backoff(0, random), 250ms);
}

// Three failures in a row take a back end out for the cool-down; then one request tries it while
// the others still skip it; its success brings it back, its failure starts another cool-down.
TEST(Health, CoolsDownAfterFailuresAndTriesOneRequestAfter) {
    BackEndHealth health({3, 10}, {"a", "b"});
    using Admission = BackEndHealth::Admission;
    const auto t0 = BackEndHealth::Clock::now();
    health.failed("a", "503", t0);
    health.failed("a", "503", t0);
    EXPECT_EQ(health.admit("a", t0), Admission::Taken);
    health.succeeded("a");  // a success clears the count
    for (int i = 0; i < 3; ++i) {
        health.failed("a", "connect", t0);
    }
    EXPECT_EQ(health.admit("a", t0 + 9s), Admission::Skipped);
    EXPECT_EQ(health.admit("b", t0 + 9s), Admission::Taken);
    EXPECT_EQ(health.admit("a", t0 + 10s), Admission::Trial);
    EXPECT_EQ(health.admit("a", t0 + 11s), Admission::Skipped);  // while one request tries it
    health.failed("a", "timeout", t0 + 11s);                       // the trial fails: cooling again
    EXPECT_EQ(health.admit("a", t0 + 20s), Admission::Skipped);
    EXPECT_EQ(health.admit("a", t0 + 21s), Admission::Trial);
    health.succeeded("a");
    EXPECT_EQ(health.admit("a", t0 + 21s), Admission::Taken);

    const auto states = health.states();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].back_end, "a");
    EXPECT_TRUE(states[0].up);
    EXPECT_EQ(states[0].last_error, "timeout");
}

// A trial whose request never told how it went (its client left) does not keep the back end out
// for good: another request may try it after a cool-down of its own.
TEST(Health, AnAbandonedTrialIsGivenUp) {
    BackEndHealth health({1, 5}, {"a"});
    const auto t0 = BackEndHealth::Clock::now();
    health.failed("a", "503", t0);
    EXPECT_EQ(health.admit("a", t0 + 5s), BackEndHealth::Admission::Trial);
    EXPECT_EQ(health.admit("a", t0 + 9s), BackEndHealth::Admission::Skipped);
    EXPECT_EQ(health.admit("a", t0 + 10s), BackEndHealth::Admission::Trial);
}

TEST(Health, EveryConfiguredBackEndHasAName) {
    Config config;
    config.upstreams = {{.name = "team", .url = "https://team/v1", .anthropic_url = "https://team/anthropic"},
                        {.name = "lab", .url = "https://lab/v1"}};
    EXPECT_EQ(back_end_keys(config),
              (std::vector<std::string>{"local", "default", "default/anthropic", "team", "team/anthropic", "lab"}));
    EXPECT_EQ(back_end_key("local", true), "local");
    EXPECT_EQ(back_end_key("team", true), "team/anthropic");
    EXPECT_EQ(back_end_key("team", false), "team");
}

}  // namespace
}  // namespace tovarlen
