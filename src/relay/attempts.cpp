#include "relay/attempts.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include "failover/backoff.hpp"
#include "failover/health.hpp"
#include "failover/judgement.hpp"
#include "failover/retry_after.hpp"
#include "logging/log.hpp"
#include "relay/flow_support.hpp"
#include "relay/probe.hpp"

namespace tovarlen {
namespace {

using Clock = std::chrono::steady_clock;
using Next = Judgement::Next;

// A refusal is a short error text; a longer one is not read on.
constexpr std::size_t kMaxRefusalBytes = 64 * 1024;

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

enum class Waited { Out, ClientLeft, Stopping };

// Waits before an attempt, unless the client leaves or the server begins to stop (its worker's
// connections drain) first.
boost::asio::awaitable<Waited> wait_before_attempt(std::chrono::milliseconds wait, http_server::ConnectionSet* set) {
    if (set != nullptr && set->draining()) {
        co_return Waited::Stopping;
    }
    if (wait <= std::chrono::milliseconds(0)) {
        co_return Waited::Out;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
    bool stopping = false;
    std::optional<http_server::ConnectionSet::DrainWatch> watch;
    if (set != nullptr) {
        watch.emplace(*set, [&] {
            stopping = true;
            timer.cancel();
        });
    }
    const auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (stopping) {
        co_return Waited::Stopping;
    }
    co_return error ? Waited::ClientLeft : Waited::Out;
}

std::minstd_rand& random_source() {
    thread_local std::minstd_rand random(std::random_device{}());
    return random;
}

// The first `limit` bytes of an answer's body, or all of it when shorter; what was read when it broke.
boost::asio::awaitable<std::string> read_prefix(BackEndAnswer& answer, std::size_t limit) {
    std::string prefix;
    while (prefix.size() < limit) {
        auto piece = co_await answer.next_chunk();
        if (!piece || !*piece) {
            break;
        }
        prefix += **piece;
    }
    co_return prefix;
}

// The body the judgement asked for: a refusal that cannot be read counts as empty.
boost::asio::awaitable<std::string> read_for_judgement(BackEndAnswer& answer, BodyNeed need) {
    if (need == BodyNeed::Prefix) {
        co_return co_await read_prefix(answer, kMaxRefusalBytes);
    }
    auto read = co_await answer.read_all(need == BodyNeed::Whole ? BackEndAnswer::kMaxWholeBody : kMaxRefusalBytes);
    co_return read ? std::move(*read) : std::string();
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

// One attempt's exchange: what the judgement reads, and what is relayed if it says so.
struct Exchange {
    std::unique_ptr<BackEndAnswer> answer;
    std::optional<http_client::HttpError> failure;  // no answer began
    BodyNeed body_need = BodyNeed::None;
    std::optional<std::string> body;  // as the judgement asked for it
    std::optional<std::string> first_piece;  // of a stream peeked before its head is relayed
    std::optional<std::chrono::milliseconds> retry_after;

    int status() const { return answer ? answer->status() : 0; }
    AttemptResult result() const {
        if (failure) {
            return {.failure = failure->kind()};
        }
        return {.status = status(),
                .body = body ? std::optional<std::string_view>(*body) : std::nullopt,
                .retry_after = retry_after};
    }
};

// An attempt and its judgement; `again`, the candidate decided again when the judgement says so.
struct Judged {
    Exchange exchange;
    Judgement judgement;
    std::optional<Decision> again;
};

// The last attempt that was not relayed, kept while the next waits: what a stop relays instead.
struct Passed {
    Exchange exchange;
    std::optional<Translation> translation;
};

// The candidates of one request tried in turn until an answer is to be relayed.
class AttemptLoop {
public:
    AttemptLoop(WorkerContext& context, ExchangeRecord& record, Candidates& candidates)
        : context_(context), record_(record), candidates_(candidates), config_(context.app.config) {}

    boost::asio::awaitable<Expected<Answered, Error>> run();

private:
    // The next candidate to try; none when none is left. Each is told to the record as it is taken.
    std::optional<Decision> next_candidate(bool context_refusal);
    std::optional<Decision> take(std::optional<Decision> decision);
    AttemptPlace place_of(std::uint64_t attempt) const;
    AttemptKind kind_of(const Decision& decision) const;
    // One attempt, judged and its judgement carried out on the request's and the back end's state;
    // none when the client left.
    boost::asio::awaitable<std::optional<Judged>> attempt(Decision& decision, std::uint64_t number);
    boost::asio::awaitable<std::optional<Exchange>> send(Decision& decision, const AttemptPlace& place,
                                                         const AttemptKind& kind);
    // A stream to be relayed has begun only once its first bytes are in hand: if it broke, the
    // attempt is judged again as one without an answer. False when the client left.
    boost::asio::awaitable<bool> peek(Judged& judged, const AttemptPlace& place, const AttemptKind& kind);
    void carry_out(const Judged& judged, const Decision& decision, std::uint64_t number);
    void learn(Judgement::Learned learned, const Decision& decision);
    Answered answered(Exchange& exchange, std::optional<Translation> translation);
    // The server is stopping while a request waits for its next attempt: the last answer it had
    // goes to the client as it came, or the proxy's 502 when it had none.
    Expected<Answered, Error> stop_with(Passed passed);
    Error client_gone();

    WorkerContext& context_;
    ExchangeRecord& record_;
    Candidates& candidates_;
    const Config& config_;
    NotBefore not_before_;
    // Candidates skipped while their back end cools down, tried after all others.
    std::deque<Decision> skipped_;
    bool skipped_taken_ = false;
    // Back ends and models that refused this prompt as too long for their context: never again.
    std::vector<std::pair<std::string, std::string>> too_long_for_;
    std::optional<Passed> passed_;
};

std::string key_of(const Decision& decision) {
    return back_end_key(decision.back_end, is_messages_protocol(decision.booking.endpoint));
}

std::optional<Decision> AttemptLoop::take(std::optional<Decision> decision) {
    if (decision) {
        record_.decision_taken(*decision);
    }
    return decision;
}

std::optional<Decision> AttemptLoop::next_candidate(bool context_refusal) {
    std::optional<Decision> decision = take(candidates_.next(context_refusal));
    while (decision) {
        const std::string key = key_of(*decision);
        if (std::find(too_long_for_.begin(), too_long_for_.end(), std::pair(key, decision->booking.model)) !=
            too_long_for_.end()) {
            TOVARLEN_LOG_INFO(kServerTarget, "Skipping model={} on back end {}: it refused this prompt as too long",
                              decision->booking.model, key);
            decision = take(candidates_.next(true));  // as if it had refused again
            continue;
        }
        if (config_.failover_enabled() && !skipped_taken_ &&
            context_.app.health->admit(key) == BackEndHealth::Admission::Skipped) {
            TOVARLEN_LOG_INFO(kServerTarget, "Skipping model={} on back end {}: it is cooling down after failures",
                              decision->booking.model, key);
            skipped_.push_back(std::move(*decision));
            decision = take(candidates_.next(false));
            continue;
        }
        return decision;
    }
    if (skipped_.empty()) {
        return std::nullopt;
    }
    // Every one left is cooling down: the first is tried anyway.
    skipped_taken_ = true;
    decision = std::move(skipped_.front());
    skipped_.pop_front();
    return decision;
}

AttemptPlace AttemptLoop::place_of(std::uint64_t number) const {
    return {.failover = config_.failover_enabled(),
            .retries_left = number < config_.attempts_per_candidate(),
            .candidates_left = candidates_.more() || !skipped_.empty(),
            .max_wait = http_client::seconds_limit(config_.retries ? config_.retries->max_wait_secs
                                                                   : RetriesConfig{}.max_wait_secs)};
}

AttemptKind AttemptLoop::kind_of(const Decision& decision) const {
    const Booking& booking = decision.booking;
    return {.local_stream = booking.endpoint == Endpoint::Chat && booking.route == Route::Local && booking.stream,
            .fallback = booking.route == Route::Fallback,
            .translated = decision.translation.has_value(),
            .reasoning_effort = decision.translation && decision.translation->reasoning_effort,
            .may_lack_protocol = !decision.translation && row_of(booking.endpoint).translatable,
            .can_decide_again = candidates_.can_decide_again(),
            .relayed_as_it_comes = booking.stream || booking.endpoint != Endpoint::Chat};
}

boost::asio::awaitable<std::optional<Exchange>> AttemptLoop::send(Decision& decision, const AttemptPlace& place,
                                                                  const AttemptKind& kind) {
    OutboundRequest request = place.last_possible() ? std::move(decision.request) : decision.request;
    if (place.failover && !place.last_possible()) {
        request.first_byte_limit = first_byte_limit(config_, decision);
    }
    auto sent = co_await context_.back_end.post(std::move(request));
    Exchange exchange;
    if (!sent) {
        if (co_await client_went_away()) {
            co_return std::nullopt;
        }
        exchange.failure = std::move(sent).error();
        co_return exchange;
    }
    exchange.answer = std::move(*sent);
    record_.attempt_resent(exchange.answer->resends());
    exchange.retry_after = retry_after_of(exchange.answer->headers());
    exchange.body_need = body_needed(place, kind, exchange.status());
    if (exchange.body_need != BodyNeed::None) {
        exchange.body = co_await read_for_judgement(*exchange.answer, exchange.body_need);
    }
    if (kind.local_stream && exchange.status() == 400) {
        record_.local_refusal_read(*exchange.body);
    }
    co_return exchange;
}

boost::asio::awaitable<bool> AttemptLoop::peek(Judged& judged, const AttemptPlace& place, const AttemptKind& kind) {
    auto piece = co_await judged.exchange.answer->next_chunk();
    if (piece) {
        judged.exchange.first_piece = std::move(*piece);
        co_return true;
    }
    if (co_await client_went_away()) {
        co_return false;
    }
    judged.exchange.failure = std::move(piece).error();
    judged.judgement = judge(place, kind, judged.exchange.result());
    co_return true;
}

boost::asio::awaitable<std::optional<Judged>> AttemptLoop::attempt(Decision& decision, std::uint64_t number) {
    const AttemptPlace place = place_of(number);
    AttemptKind kind = kind_of(decision);
    std::optional<Exchange> exchange = co_await send(decision, place, kind);
    if (!exchange) {
        co_return std::nullopt;
    }
    Judged judged{std::move(*exchange), Judgement{}, std::nullopt};
    judged.judgement = judge(place, kind, judged.exchange.result());
    learn(judged.judgement.learned, decision);  // before the candidate is decided again with it
    if (judged.judgement.next == Next::DecideAgain && !(judged.again = candidates_.again())) {
        kind.can_decide_again = false;
        judged.judgement = judge(place, kind, judged.exchange.result());
    }
    if (judged.judgement.peek_first && !co_await peek(judged, place, kind)) {
        co_return std::nullopt;
    }
    carry_out(judged, decision, number);
    if (judged.exchange.failure && decision.probe_target) {
        probe_upstream(co_await boost::asio::this_coro::executor, *decision.probe_target);
    }
    co_return judged;
}

// What the judgement means for the record, the back end's health, and when this request may send
// there again.
void AttemptLoop::carry_out(const Judged& judged, const Decision& decision, std::uint64_t number) {
    const Judgement& judgement = judged.judgement;
    const std::string key = key_of(decision);
    if (judged.exchange.failure) {
        record_.attempt_failed(*judged.exchange.failure, judgement.outcome);
    } else if (judgement.next != Next::Relay) {
        record_.attempt_refused(judged.exchange.status(), judgement.outcome);
    }
    BackEndHealth& health = *context_.app.health;
    if (judgement.health == Judgement::Health::Failed) {
        health.failed(key, outcome_name(judgement.outcome));
    } else if (judgement.health == Judgement::Health::Succeeded) {
        health.succeeded(key);
    }
    if (judgement.hold == Judgement::Hold::RetryAfter) {
        not_before_.set(key, *judged.exchange.retry_after);
    } else if (judgement.hold == Judgement::Hold::Backoff) {
        not_before_.set(key, backoff(number, random_source()));
    }
    if (judgement.too_long) {
        too_long_for_.emplace_back(key, decision.booking.model);
    }
}

void AttemptLoop::learn(Judgement::Learned learned, const Decision& decision) {
    ProtocolGaps& gaps = *context_.app.gaps;
    const Protocol protocol = row_of(decision.booking.endpoint).protocol;
    switch (learned) {
        case Judgement::Learned::Nothing:
            break;
        case Judgement::Learned::SpeaksProtocol:
            gaps.prove(decision.back_end, protocol);
            break;
        case Judgement::Learned::LacksProtocol:
            if (gaps.learn(decision.back_end, protocol)) {
                TOVARLEN_LOG_WARN(kServerTarget,
                                  "The back end {} answered 404 to a {} request: it does not speak that protocol, so "
                                  "its {} requests are translated to chat completions from now on",
                                  decision.back_end, protocol_name(protocol), protocol_name(protocol));
            }
            break;
        case Judgement::Learned::RefusesReasoningEffort:
            if (gaps.learn_reasoning_effort_refused(decision.back_end, decision.booking.model)) {
                TOVARLEN_LOG_WARN(kServerTarget,
                                  "The back end {} refused reasoning_effort for model={}: its translated requests go "
                                  "without it from now on",
                                  decision.back_end, decision.booking.model);
            }
            break;
    }
}

// The answer to relay: a refusal read whole goes as read; one read only to judge it, and a peeked
// stream's first bytes, go first with the rest.
Answered AttemptLoop::answered(Exchange& exchange, std::optional<Translation> translation) {
    Answered answered{std::move(exchange.answer), std::move(exchange.first_piece), std::nullopt, std::move(translation)};
    if (exchange.body_need == BodyNeed::Prefix) {
        answered.first_piece = std::move(exchange.body);
    } else {
        answered.body = std::move(exchange.body);
    }
    return answered;
}

Expected<Answered, Error> AttemptLoop::stop_with(Passed passed) {
    Exchange& exchange = passed.exchange;
    if (exchange.failure) {
        return Unexpected{record_.failed(*exchange.failure, ExchangeRecord::Stage::Send)};
    }
    record_.refusal_relayed(exchange.status(), exchange.answer->headers());
    return answered(exchange, std::move(passed.translation));
}

Error AttemptLoop::client_gone() {
    record_.client_left();
    return Error::upstream("the client went away");
}

boost::asio::awaitable<Expected<Answered, Error>> AttemptLoop::run() {
    std::optional<Decision> decision = next_candidate(false);
    while (decision) {
        const std::string key = key_of(*decision);
        bool context_refusal = false;
        bool decided_again = false;
        for (std::uint64_t number = 1;; ++number) {
            const std::chrono::milliseconds waited = not_before_.wait_for(key);
            const Waited out = co_await wait_before_attempt(waited, context_.connections);
            if (out == Waited::ClientLeft) {
                co_return Unexpected{client_gone()};
            }
            if (out == Waited::Stopping && passed_) {
                co_return stop_with(std::move(*std::exchange(passed_, std::nullopt)));
            }
            record_.attempt_begun(*decision, waited);
            std::optional<Judged> judged = co_await attempt(*decision, number);
            if (!judged) {
                co_return Unexpected{client_gone()};
            }
            const Judgement::Next next = judged->judgement.next;
            if (next == Next::Relay) {
                record_.head(judged->exchange.status(), judged->exchange.answer->headers());
                co_return answered(judged->exchange, std::move(decision->translation));
            }
            if (next == Next::Fail) {
                co_return Unexpected{record_.failed(*judged->exchange.failure, ExchangeRecord::Stage::Send)};
            }
            passed_ = Passed{std::move(judged->exchange), decision->translation};
            if (next == Next::RetrySame) {
                continue;
            }
            if (next == Next::DecideAgain) {
                decision = std::move(judged->again);  // the same candidate, translated or without the field
                decided_again = true;
            }
            context_refusal = judged->judgement.too_long;
            break;
        }
        if (!decided_again) {
            decision = next_candidate(context_refusal);
        }
    }
    // Only a source that promised a candidate it did not give comes here.
    co_return Unexpected{record_.failed(http_client::HttpError(http_client::HttpError::Kind::Request, "",
                                                               {"no candidate left to try"}),
                                        ExchangeRecord::Stage::Send)};
}

}  // namespace

boost::asio::awaitable<Expected<Answered, Error>> send_until_answered(WorkerContext& context, ExchangeRecord& record,
                                                                     Candidates& candidates) {
    AttemptLoop loop(context, record, candidates);
    co_return co_await loop.run();
}

}  // namespace tovarlen
