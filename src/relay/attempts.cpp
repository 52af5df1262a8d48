#include "relay/attempts.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include "exchange/status_text.hpp"
#include "failover/backoff.hpp"
#include "failover/health.hpp"
#include "failover/retry_after.hpp"
#include "failover/verdict.hpp"
#include "logging/log.hpp"
#include "relay/flow_support.hpp"
#include "relay/probe.hpp"
#include "text/utf8.hpp"

namespace tovarlen {
namespace {

using Clock = std::chrono::steady_clock;

// A refusal is a short error text; a longer one is not read on.
constexpr std::size_t kMaxRefusalBytes = 64 * 1024;

// A stream to the local model, whose refusal of a conversation too long for its context falls back
// to the remote upstream of the same model; and that fallback, whose refusals are read and logged.
bool is_local_stream(const Booking& booking) {
    return booking.endpoint == Endpoint::Chat && booking.route == Route::Local && booking.stream;
}

bool is_fallback(const Booking& booking) {
    return booking.route == Route::Fallback;
}

// Whether a local model's refusal says that the conversation does not fit its context.
bool speaks_of_context(std::string_view body) {
    const std::string text = from_utf8_lossy(body);
    return text.find("exceed") != std::string::npos || text.find("context") != std::string::npos;
}

std::chrono::milliseconds first_byte_limit(const Config& config, const Decision& decision) {
    return http_client::seconds_limit(decision.booking.route == Route::Local ? config.llm.first_byte_timeout_secs
                                                                             : config.server.first_byte_timeout_secs);
}

std::optional<std::chrono::milliseconds> retry_after_of(const http_client::Headers& headers) {
    for (const http_client::Header& header : headers) {
        if (http_client::same_header_name(header.name, "retry-after")) {
            return retry_after_wait(header.value, std::chrono::system_clock::now());
        }
    }
    return std::nullopt;
}

// Waits; false when the client left first.
boost::asio::awaitable<bool> wait_for(std::chrono::milliseconds wait) {
    if (wait <= std::chrono::milliseconds(0)) {
        co_return true;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
    const auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !error;
}

std::minstd_rand& random_source() {
    thread_local std::minstd_rand random(std::random_device{}());
    return random;
}

// When each back end may be sent to again by this request: never twice within its back-off.
class NotBefore {
public:
    std::chrono::milliseconds wait_for(std::string_view back_end) const {
        for (const auto& [name, at] : entries_) {
            if (name == back_end) {
                return std::max(std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()),
                                std::chrono::milliseconds(0));
            }
        }
        return std::chrono::milliseconds(0);
    }
    void set(const std::string& back_end, std::chrono::milliseconds wait) {
        for (auto& [name, at] : entries_) {
            if (name == back_end) {
                at = Clock::now() + wait;
                return;
            }
        }
        entries_.emplace_back(back_end, Clock::now() + wait);
    }

private:
    std::vector<std::pair<std::string, Clock::time_point>> entries_;
};

Error client_gone(ExchangeRecord& record) {
    record.client_left();
    return Error::upstream("the client went away");
}

}  // namespace

boost::asio::awaitable<Expected<Answered, Error>> send_until_answered(WorkerContext& context, ExchangeRecord& record,
                                                                     Candidates& candidates) {
    const Config& config = context.app.config;
    const bool failover = config.failover_enabled();
    const std::uint64_t attempts_per_candidate = config.attempts_per_candidate();
    const auto max_wait = http_client::seconds_limit(config.retries ? config.retries->max_wait_secs
                                                                    : RetriesConfig{}.max_wait_secs);
    BackEndHealth& health = *context.app.health;
    ProtocolGaps& gaps = *context.app.gaps;
    NotBefore not_before;
    // Candidates skipped while their back end cools down, tried after all others.
    std::deque<Decision> skipped;
    bool skipped_taken = false;
    // Back ends and models that refused this prompt as too long for their context: never again.
    std::vector<std::pair<std::string, std::string>> too_long_for;

    std::optional<Decision> decision = candidates.next(false);
    while (decision) {
        const std::string key = back_end_key(decision->back_end, is_messages_protocol(decision->booking.endpoint));
        if (std::find(too_long_for.begin(), too_long_for.end(), std::pair(key, decision->booking.model)) !=
            too_long_for.end()) {
            TOVARLEN_LOG_INFO(kServerTarget, "Skipping model={} on back end {}: it refused this prompt as too long",
                              decision->booking.model, key);
            decision = candidates.next(true);  // as if it had refused again
            continue;
        }
        if (failover && !skipped_taken && health.admit(key) == BackEndHealth::Admission::Skipped) {
            TOVARLEN_LOG_INFO(kServerTarget, "Skipping model={} on back end {}: it is cooling down after failures",
                              decision->booking.model, key);
            skipped.push_back(std::move(*decision));
            decision = candidates.next(false);
            if (!decision && !skipped.empty()) {
                // Every one left is cooling down: the first is tried anyway.
                decision = std::move(skipped.front());
                skipped.pop_front();
                skipped_taken = true;
            }
            continue;
        }
        bool context_refusal = false;
        bool retranslated = false;
        for (std::uint64_t attempt = 1;; ++attempt) {
            const bool retries_left = attempt < attempts_per_candidate;
            const bool last_possible = !retries_left && !candidates.more() && skipped.empty();
            const std::chrono::milliseconds waited = not_before.wait_for(key);
            if (!co_await wait_for(waited)) {
                co_return Unexpected{client_gone(record)};
            }
            record.attempt_begun(*decision, waited);
            OutboundRequest request = last_possible ? std::move(decision->request) : decision->request;
            if (failover && !last_possible) {
                request.first_byte_limit = first_byte_limit(config, *decision);
            }
            auto sent = co_await context.back_end.post(std::move(request));
            if (!sent) {
                if (co_await client_went_away()) {
                    co_return Unexpected{client_gone(record)};
                }
                const Verdict verdict = verdict_of_failure(sent.error());
                record.attempt_failed(sent.error(), verdict.outcome);
                if (decision->probe_target) {
                    probe_upstream(co_await boost::asio::this_coro::executor, *decision->probe_target);
                }
                if (!failover || last_possible) {
                    co_return Unexpected{record.failed(sent.error(), ExchangeRecord::Stage::Send)};
                }
                health.failed(key, verdict.outcome);
                not_before.set(key, backoff(attempt, random_source()));
                if (verdict.next == NextStep::Retry && retries_left) {
                    continue;
                }
                break;
            }
            std::unique_ptr<BackEndAnswer> answer = std::move(*sent);
            record.attempt_resent(answer->resends());
            const int status = answer->status();
            // A back end that answers 404 to a protocol it was thought to speak lacks it: the
            // request goes again at once, translated to chat completions.
            const Protocol protocol = row_of(decision->booking.endpoint).protocol;
            if (!decision->translation && row_of(decision->booking.endpoint).translatable) {
                if (status == 404) {
                    if (gaps.learn(decision->back_end, protocol)) {
                        TOVARLEN_LOG_WARN(kServerTarget,
                                          "The back end {} answered 404 to a {} request: it does not speak that "
                                          "protocol, so its {} requests are translated to chat completions from now on",
                                          decision->back_end, protocol_name(protocol), protocol_name(protocol));
                    }
                    if (std::optional<Decision> translated = candidates.again()) {
                        record.attempt_refused(status, "not_served");
                        decision = std::move(translated);
                        retranslated = true;
                        break;
                    }
                } else {
                    gaps.prove(decision->back_end, protocol);
                }
            }
            const bool local_refusal = is_local_stream(decision->booking) && status == 400;
            const bool fallback_refusal = is_fallback(decision->booking) && !is_success_status(status);
            std::optional<std::string> body;
            const bool translated_refusal = decision->translation && !is_success_status(status);
            if (local_refusal || fallback_refusal || translated_refusal ||
                (failover && !last_possible && needs_body_for_verdict(status))) {
                auto read =
                    co_await answer->read_all(fallback_refusal ? BackEndAnswer::kMaxWholeBody : kMaxRefusalBytes);
                body = read ? std::move(*read) : std::string();
            }
            // A model that refuses the reasoning effort of a translated request (chat back ends take it
            // for reasoning models only) gets the request again at once without it, and every later one.
            if (translated_refusal && status == 400 && decision->translation->reasoning_effort &&
                body->find("reasoning_effort") != std::string::npos) {
                if (gaps.learn_reasoning_effort_refused(decision->back_end, decision->booking.model)) {
                    TOVARLEN_LOG_WARN(kServerTarget,
                                      "The back end {} refused reasoning_effort for model={}: its translated requests "
                                      "go without it from now on",
                                      decision->back_end, decision->booking.model);
                }
                if (std::optional<Decision> without = candidates.again()) {
                    record.attempt_refused(status, "refused_field");
                    decision = std::move(without);
                    retranslated = true;
                    break;
                }
            }
            if (local_refusal) {
                record.local_refusal_read(*body);
                if (speaks_of_context(*body)) {
                    record.attempt_refused(status, "context_length");
                    too_long_for.emplace_back(key, decision->booking.model);
                    context_refusal = true;
                    break;
                }
            }
            Verdict verdict;
            if (failover && !last_possible) {
                verdict = body ? verdict_of_refusal(status, *body) : verdict_of_status(status);
            }
            if (verdict.next != NextStep::Relay) {
                record.attempt_refused(status, verdict.outcome);
                context_refusal = verdict.outcome == "context_length";
                if (context_refusal) {
                    health.succeeded(key);  // it answered; the prompt was too long for it
                    too_long_for.emplace_back(key, decision->booking.model);
                    break;
                }
                health.failed(key, verdict.outcome);
                const std::optional<std::chrono::milliseconds> asked = retry_after_of(answer->headers());
                if (asked && *asked > max_wait) {
                    break;  // longer than is waited for: the next candidate at once
                }
                not_before.set(key, asked ? *asked : backoff(attempt, random_source()));
                if (verdict.next == NextStep::Retry && retries_left) {
                    continue;
                }
                break;
            }
            // A stream that is to be relayed has begun only once its first bytes are in hand.
            std::optional<std::string> first_piece;
            if (failover && !last_possible && !body && is_success_status(status) &&
                (decision->booking.stream || decision->booking.endpoint != Endpoint::Chat)) {
                auto piece = co_await answer->next_chunk();
                if (!piece) {
                    if (co_await client_went_away()) {
                        co_return Unexpected{client_gone(record)};
                    }
                    const Verdict broken = verdict_of_failure(piece.error());
                    record.attempt_failed(piece.error(), broken.outcome);
                    health.failed(key, broken.outcome);
                    not_before.set(key, backoff(attempt, random_source()));
                    if (broken.next == NextStep::Retry && retries_left) {
                        continue;
                    }
                    break;
                }
                first_piece = std::move(*piece);
            }
            if (failover) {
                health.succeeded(key);
            }
            record.head(status, answer->headers());
            co_return Answered{std::move(answer), std::move(first_piece), std::move(body), std::move(decision->translation)};
        }
        if (retranslated) {
            continue;  // the same candidate, translated or without the refused field
        }
        decision = candidates.next(context_refusal);
        if (!decision && !skipped.empty()) {
            decision = std::move(skipped.front());
            skipped.pop_front();
            skipped_taken = true;
        }
    }
    // Only a source that promised a candidate it did not give comes here.
    co_return Unexpected{record.failed(http_client::HttpError(http_client::HttpError::Kind::Request, "",
                                                              {"no candidate left to try"}),
                                       ExchangeRecord::Stage::Send)};
}

}  // namespace tovarlen
