/*
 * Follows one client request through its attempts to its end and turns each reported event into
 * counters, log lines and one ledger entry. A decision is taken and an attempt begun, which stores
 * the booking that later steps read; the attempt then fails, is refused or brings the answer's
 * head. The answer ends whole, as a stream, broken, unreadable or abandoned, and those paths meet
 * in finish, which prices the usage and books the entry. Flags for the request, the stream and the
 * end keep each from being counted twice.
 */
#include "exchange/exchange_record.hpp"

#include <mutex>
#include <set>

#include "accounting/model_names.hpp"
#include "exchange/status_text.hpp"
#include "failover/health.hpp"
#include "logging/log.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace tovarlen {
namespace {

// What of a body a log line shows.
constexpr std::size_t kLoggedBodyBytes = 2048;

float seconds(ExchangeRecord::Clock::duration elapsed) {
    return std::chrono::duration<float>(elapsed).count();
}

// A body as a log line shows it: text, cut at 2 KiB with the full size said.
std::string loggable_body(std::string_view body) {
    // A body of exactly 2048 bytes is shown whole. For a longer one, say 5000 bytes, the first
    // 2048 are shown, followed by "(5000 bytes in all)". The cut counts bytes and can fall inside
    // a character, so the conversion to valid text comes after it.
    if (body.size() <= kLoggedBodyBytes) {
        return from_utf8_lossy(body);
    }
    return from_utf8_lossy(body.substr(0, kLoggedBodyBytes)) + "\u2026 (" + std::to_string(body.size()) +
           " bytes in all)";
}

// Names a client chose are kept as the counters keep them: at most 256 bytes.
std::string bounded_name(std::string_view name) {
    return std::string(utf8_prefix(name, ModelNames::kMaxNameBytes));
}

// Wall time of a steady instant, for the ledger line's time.
std::chrono::system_clock::time_point wall_time_of(ExchangeRecord::Clock::time_point instant) {
    // A steady clock has no calendar date, so the instant's age is taken from the wall clock's
    // present: an arrival 3 s ago, asked at 12:00:05, gives 12:00:02. If the wall clock was
    // adjusted in between, the result moves with it.
    return std::chrono::system_clock::now() -
           std::chrono::duration_cast<std::chrono::system_clock::duration>(ExchangeRecord::Clock::now() - instant);
}

std::chrono::microseconds micros(ExchangeRecord::Clock::duration elapsed) {
    return std::chrono::duration_cast<std::chrono::microseconds>(elapsed);
}

// Once per process for each back end and protocol, and each of the provider's own tools: that
// such requests go translated, and what of them a chat back end cannot run.
bool first_time(std::string key) {
    // The set is shared by all threads, hence the lock. A key is never removed, so it grows with
    // the number of distinct back ends, protocols and tools met, and insert reports true only for
    // the first arrival of each.
    static std::mutex mutex;
    static std::set<std::string, std::less<>> told;
    std::lock_guard lock(mutex);
    return told.insert(std::move(key)).second;
}

// Reads decision.translation without checking it, so the caller must have made sure that it is
// set.
void tell_translation(const Decision& decision) {
    const Protocol from = decision.translation->from;
    if (first_time(decision.back_end + " " + std::string(protocol_name(from)))) {
        TOVARLEN_LOG_INFO(kServerTarget, "{} requests for back end {} are translated to chat completions{}",
                          from == Protocol::Messages ? "Messages" : "Responses", decision.back_end,
                          from == Protocol::Messages
                              ? "; set anthropic_url to relay them as they are"
                              : ": it does not serve /v1/responses (list responses in its protocols if it does)");
    }
    for (const std::string& tool : decision.translation->hosted_tools) {
        if (first_time("hosted " + tool)) {
            TOVARLEN_LOG_WARN(kServerTarget,
                              "The provider's own tool {} is left out of requests translated to chat completions, "
                              "whose back ends cannot run it",
                              tool);
        }
    }
}

// Null when there is no dashboard or nobody watches it. The answer can change during a request, so
// callers ask again when they need it instead of keeping the pointer.
dashboard::LiveFeed* watching_feed(const WorkerContext& context) {
    dashboard::Dashboard* dashboard = context.app.dashboard.get();
    return dashboard != nullptr && dashboard->feed.watched() ? &dashboard->feed : nullptr;
}

// Whether a request's ledger entry is gathered: for the ledger, or for a dashboard being watched.
bool keeps_entry(const WorkerContext& context) {
    return context.ledger != nullptr || watching_feed(context) != nullptr;
}

// The entry's time is the request's arrival, not its end, and its duration runs from there to now.
// The feed is looked up afresh: a watcher present at the start may have gone, and without a ledger
// the entry then goes nowhere. The id must be set before the append, and stays unset when there is
// no ledger.
void book_entry(WorkerContext& context, LedgerEntry& entry, ExchangeRecord::Clock::time_point arrival) {
    entry.time = wall_time_of(arrival);
    entry.duration = micros(ExchangeRecord::Clock::now() - arrival);
    if (context.ledger != nullptr) {
        entry.id = context.ledger->next_id();
        context.ledger->append(entry);
    }
    if (dashboard::LiveFeed* feed = watching_feed(context)) {
        feed->request_finished(entry);
    }
}

}  // namespace

// The endpoint is asked first: anything but Chat is Relayed, whatever its route. Bypass and
// Fallback come next and ignore the stream flag; only Local and Remote are split by it, so a Chat
// booking on Local with stream false is WholeLocal.
ExchangeRecord::Flow ExchangeRecord::flow_of(const Booking& booking) noexcept {
    if (booking.endpoint != Endpoint::Chat) {
        return Flow::Relayed;
    }
    switch (booking.route) {
        case Route::Bypass:
            return Flow::Bypass;
        case Route::Fallback:
            return Flow::StreamFallback;
        case Route::Local:
            return booking.stream ? Flow::StreamLocal : Flow::WholeLocal;
        case Route::Remote:
            break;
    }
    return booking.stream ? Flow::StreamRemote : Flow::WholeRemote;
}

// Whether the entry is kept is settled once here, so a dashboard opened halfway through cannot
// lead to a half-filled entry. Until the first attempt begins, started_ holds the arrival.
ExchangeRecord::ExchangeRecord(WorkerContext& context, Endpoint endpoint, Clock::time_point arrival)
    : context_(context),
      endpoint_(endpoint),
      arrival_(arrival),
      failover_(context.app.config.failover_enabled()),
      keeps_entry_(keeps_entry(context)),
      started_(arrival) {}

ExchangeRecord::~ExchangeRecord() {
    // Without an attempt there is nothing to book as abandoned: a record dropped before any
    // sending, and not answered here, leaves no ledger line.
    if (!finished_ && attempts_ > 0) {
        client_left();
    }
}

// Ends the exchange without finish, since no back end was used and there is nothing to price. The
// flag is set before the early return so that no later end is booked, with or without an entry. It
// does not look at the flag itself, so it must be called at most once and not after another end.
void ExchangeRecord::answered_here(int status) {
    finished_ = true;
    if (!keeps_entry_) {
        return;
    }
    entry_.endpoint = endpoint_;
    entry_.status = status;
    book_entry(context_, entry_, arrival_);
}

void ExchangeRecord::decision_taken(const Decision& decision) {
    // With several candidates this runs once for each; notes are logged every time, but the
    // request is counted only on the first call.
    const bool first = !request_counted_;
    if (first) {
        request_counted_ = true;
        context_.accounting.request_received();
    }
    for (const LogLine& note : decision.notes) {
        TOVARLEN_LOG(note.level, kServerTarget, "{}", note.text);
    }
    if (decision.translation) {
        tell_translation(decision);
    }
    if (first && !failover_ && decision.booking.stream) {
        // Counted when dispatched, before anything is sent, on the route first chosen.
        stream_counted_ = true;
        context_.accounting.stream_counted(decision.booking);
    }
}

void ExchangeRecord::attempt_begun(const Decision& decision, std::chrono::milliseconds waited) {
    const bool first = attempts_ == 0;
    // This must run before the fields below are overwritten: back_end_ and last_outcome_ still
    // describe the attempt that failed. The counter has not moved either, so with one attempt made
    // the line says "attempt 2".
    if (!first && failover_) {
        TOVARLEN_LOG_WARN(kServerTarget, "Failover: attempt {} goes to model={} back_end={} after {} from {} (waited {}ms)",
                          attempts_ + 1, decision.booking.model, decision.back_end, outcome_name(last_outcome_),
                          back_end_, waited.count());
    }
    translated_ = decision.translation.has_value();
    ++attempts_;
    attempt_started_ = Clock::now();
    if (first) {
        // Elapsed times count from the first attempt, so they take in later attempts and the waits
        // between them but not the time spent before sending.
        started_ = attempt_started_;
        first_booking_ = decision.booking;
    }
    waited_ = waited;
    booking_ = decision.booking;
    back_end_ = decision.back_end;
    back_end_key_ =
        context_.app.health->kept_name(back_end_key(decision.back_end, is_messages_protocol(decision.booking.endpoint)));
    client_model_ = decision.client_model;
    url_ = decision.request.url;
    body_estimate_ = decision.body_estimate;
    // Each attempt overwrites these fields, so the finished line describes the last one; earlier
    // attempts survive only in the entry's list of attempts.
    if (keeps_entry_) {
        entry_.endpoint = booking_.endpoint;
        entry_.route = booking_.route;
        entry_.stream = booking_.stream;
        entry_.model_asked = bounded_name(decision.asked_model);
        entry_.model_routed = bounded_name(booking_.model);
        entry_.upstream = back_end_;
        entry_.translated = translated_;
        entry_.back_end_protocol = translated_ ? Protocol::Chat : row_of(booking_.endpoint).protocol;
    }
}

// Uses the booking, back end and start time stored by attempt_begun, which must therefore come
// first. It also expects attempts_ to count the attempt being added, since the value 1 is what
// marks a failure as the first attempt's.
void ExchangeRecord::add_attempt(std::optional<int> status, Outcome outcome) {
    const std::string_view name = outcome_name(outcome);
    context_.accounting.attempt_counted(back_end_key_, name);
    last_outcome_ = outcome;
    if (!first_failure_ && outcome != Outcome::Answered && attempts_ == 1) {
        first_failure_ = outcome;
    }
    if (keeps_entry_) {
        entry_.attempts.push_back({bounded_name(booking_.model), back_end_, status,
                                   outcome != Outcome::Answered ? std::optional<std::string>(name) : std::nullopt,
                                   micros(Clock::now() - attempt_started_), micros(waited_)});
    }
}

void ExchangeRecord::log_send_failure(const http_client::HttpError& error) const {
    const float elapsed = seconds(Clock::now() - attempt_started_);
    // Bypass and fallback flows write no line here. Whole answers are logged under the booked
    // model, while streams and relayed endpoints are logged under the model name the client used.
    switch (flow_of(booking_)) {
        case Flow::Bypass:
        case Flow::StreamFallback:
            break;
        case Flow::WholeRemote:
            TOVARLEN_LOG_ERROR(kServerTarget,
                               "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}",
                               booking_.model, elapsed, body_estimate_, error.is_connect(), error.is_timeout(),
                               error_chain(error));
            break;
        case Flow::WholeLocal:
            TOVARLEN_LOG_ERROR(kServerTarget, "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
                               booking_.model, elapsed, error.is_connect(), error.is_timeout(), error_chain(error));
            break;
        case Flow::StreamLocal:
            TOVARLEN_LOG_ERROR(kServerTarget, "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
                               client_model_, elapsed, error.is_connect(), error.is_timeout(), error_chain(error));
            break;
        case Flow::StreamRemote:
            TOVARLEN_LOG_ERROR(kServerTarget,
                               "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} body={} "
                               "decode={}): {} | debug: {}",
                               client_model_, elapsed, body_estimate_, error.is_connect(), error.is_timeout(),
                               error.is_body(), error.is_decode(), error_chain(error), error.debug());
            break;
        case Flow::Relayed:
            TOVARLEN_LOG_ERROR(kServerTarget,
                               "Relay failed (endpoint={} model={} url={} elapsed={:.1f}s connect={} timeout={}): {}",
                               endpoint_name(booking_.endpoint), client_model_, url_, elapsed, error.is_connect(),
                               error.is_timeout(), error_chain(error));
            break;
    }
}

// No status is recorded, because no answer arrived; attempt_refused records one.
void ExchangeRecord::attempt_failed(const http_client::HttpError& error, Outcome outcome) {
    log_send_failure(error);
    add_attempt(std::nullopt, outcome);
}

void ExchangeRecord::attempt_refused(int status, Outcome outcome) {
    add_attempt(status, outcome);
}

void ExchangeRecord::attempt_resent(std::uint32_t count) {
    // Each pass books the current attempt as reset and only then moves to the next. With attempts_
    // at 1 and a count of 2, attempts 1 and 2 are booked as resets and attempts_ ends at 3, the
    // one still under way. Incrementing first would miss the first attempt's failure. The start
    // time is not renewed, so these durations all run from the original sending.
    for (std::uint32_t i = 0; i < count; ++i) {
        add_attempt(std::nullopt, Outcome::Reset);
        ++attempts_;
    }
}

void ExchangeRecord::local_refusal_read(std::string_view body) {
    TOVARLEN_LOG_ERROR(kServerTarget, "Local LLM 400 (model={}): {}", client_model_, loggable_body(body));
}

// The attempt counts as answered whatever its status; a 404 relayed to the client is an answer
// too.
void ExchangeRecord::head(int status, const http_client::Headers& headers) {
    add_attempt(status, Outcome::Answered);
    answer_began(status, headers);
}

void ExchangeRecord::refusal_relayed(int status, const http_client::Headers& headers) {
    // attempt_refused has already listed this attempt with an error. Adding it again would show it
    // twice, so only the error is cleared, which makes the last attempt read as the one that
    // answered.
    if (keeps_entry_ && !entry_.attempts.empty()) {
        entry_.attempts.back().error.reset();
    }
    answer_began(status, headers);
}

void ExchangeRecord::answer_began(int status, const http_client::Headers& headers) {
    status_ = status;
    // Counted only now that an answer is being relayed, and under the reason the first attempt
    // failed; a request whose attempts all fail never gets here.
    if (first_failure_) {
        context_.accounting.failover_counted(outcome_name(*first_failure_));
    }
    if (translated_) {
        context_.accounting.translated_counted(booking_.endpoint, Protocol::Chat);
    }
    if (flow_of(booking_) == Flow::Relayed && status == 404) {
        TOVARLEN_LOG_WARN(kServerTarget, "The back end answered 404 Not Found to POST {}: does it serve this endpoint?",
                          url_);
    }
    if (!keeps_entry_) {
        return;
    }
    entry_.status = status;
    // Measured from the arrival, not from the first attempt, so it is the wait as the client saw
    // it, with back-offs and failed attempts included.
    entry_.first_byte = micros(Clock::now() - arrival_);
    const http_client::Header* id = http_client::first_header_of(headers, http_client::kRequestIdHeaders);
    // The id is text from the back end, so it is kept only if it passes as header text, and is
    // then cut to the same limit as names.
    if (id != nullptr && is_header_text(id->value)) {
        entry_.back_end_request_id = bounded_name(id->value);
    }
}

// Several paths call this, and the flag lets only the first one count. A local stream that moved
// to the fallback is counted with first_booking_, so it shows as the local stream the client asked
// for and not as a second one.
void ExchangeRecord::count_stream() {
    if (!booking_.stream || stream_counted_) {
        return;
    }
    stream_counted_ = true;
    context_.accounting.stream_counted(booking_.route == Route::Fallback ? first_booking_ : booking_);
}

void ExchangeRecord::answered_whole(ScanResult found) {
    context_.accounting.answer_relayed(booking_, status_, found.usage, since_start());
    // Stored before finish, which takes the price from usage_; without usage the answer is still
    // booked, but no cost is.
    if (found.usage) {
        usage_ = *found.usage;
    }
    if (found.model && keeps_entry_) {
        entry_.model_reported = bounded_name(*found.model);
    }
    switch (flow_of(booking_)) {
        case Flow::WholeRemote:
            TOVARLEN_LOG_INFO(kServerTarget, "Non-stream complete (model={} elapsed={:.1f}s status={})", booking_.model,
                              seconds(since_start()), status_text(status_));
            break;
        case Flow::WholeLocal:
            TOVARLEN_LOG_INFO(kServerTarget, "Local LLM complete (model={} elapsed={:.1f}s)", booking_.model,
                              seconds(since_start()));
            break;
        default:
            break;
    }
    finish();
}

// The body is only logged, not scanned, so no usage is passed on and finish books no cost for it.
void ExchangeRecord::answered_read(std::string_view body) {
    count_stream();
    context_.accounting.answer_relayed(booking_, status_, std::nullopt, since_start());
    if (flow_of(booking_) == Flow::StreamFallback) {
        TOVARLEN_LOG_ERROR(kServerTarget, "Fallback to remote failed: status={} body={}", status_text(status_),
                           loggable_body(body));
    }
    finish();
}

void ExchangeRecord::stream_began() {
    count_stream();
    context_.accounting.stream_head_relayed(booking_, status_, since_start());
    // The elapsed times in the lines about a stream's end or break count from here, so this must
    // be called before any of them; the accounting calls keep using the time since the first
    // attempt.
    stream_started_ = Clock::now();
    const Flow flow = flow_of(booking_);
    if ((flow == Flow::StreamLocal || flow == Flow::StreamRemote) && !is_success_status(status_)) {
        TOVARLEN_LOG_ERROR(kServerTarget, "Stream upstream returned non-2xx: {} (model={} local={})", status_text(status_),
                           client_model_, flow == Flow::StreamLocal);
    }
    if (flow == Flow::StreamFallback && is_success_status(status_)) {
        TOVARLEN_LOG_ERROR(kServerTarget, "Fallback to remote succeeded: status={}", status_text(status_));
    }
}

void ExchangeRecord::piece_relayed(std::size_t bytes, ScanResult found) {
    stream_bytes_ += bytes;
    if (found.usage) {
        // An unset usage_ starts from an empty TokenCounts, so the first finding and later ones go
        // through the same addition. It stays unset until some piece carries usage, which is how
        // finish tells unknown from zero.
        usage_ = usage_.value_or(TokenCounts{});
        *usage_ += *found.usage;
        // Only a booking marked as a stream reports usage as it is found; for other answers
        // relayed in pieces, it reaches the accounting when stream_ended passes the gathered
        // usage_.
        if (booking_.stream) {
            context_.accounting.usage_found(booking_, *found.usage);
        }
    }
    if (found.error_events > 0) {
        context_.accounting.error_events_found(booking_, found.error_events);
    }
    if (found.model && keeps_entry_) {
        // A later piece that names a model replaces the earlier name.
        entry_.model_reported = bounded_name(*found.model);
    }
}

void ExchangeRecord::stream_ended() {
    TOVARLEN_LOG_INFO(kServerTarget, "Stream complete (model={} elapsed={:.1f}s bytes={})", booking_.model,
                      seconds(Clock::now() - stream_started_), stream_bytes_);
    // finish comes last because it closes the record and writes the entry; fields changed after it
    // would not reach the ledger.
    context_.accounting.relayed_answer_ended(booking_, usage_, since_start());
    finish();
}

void ExchangeRecord::stream_broke(const http_client::HttpError& error) {
    TOVARLEN_LOG_ERROR(kServerTarget,
                       "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} timeout={}): {}",
                       booking_.model, seconds(Clock::now() - stream_started_), stream_bytes_, error.is_connect(),
                       error.is_timeout(), error_chain(error));
    context_.accounting.stream_broke(booking_, error, since_start());
    // Set before finish, which writes the entry. Usage found before the break is still priced.
    entry_.stream_broke = true;
    finish();
}

Error ExchangeRecord::failed(const http_client::HttpError& error, Stage stage) {
    count_stream();
    context_.accounting.exchange_failed(booking_, error, since_start());
    // The ledger shows the 502 that the client receives, since no back end's answer was passed on.
    entry_.status = 502;
    finish();
    const Flow flow = flow_of(booking_);
    std::string_view what_failed = "Failed to call upstream: ";
    // The stage is looked at before the flow: a fallback that breaks while being read gives
    // "Failed to read upstream response: ", and only one that fails on sending gives "Fallback to
    // remote failed: ".
    if (stage == Stage::Read) {
        what_failed = flow == Flow::WholeLocal ? "Failed to read local LLM response: " : "Failed to read upstream response: ";
    } else if (flow == Flow::WholeLocal) {
        what_failed = "Failed to call local LLM: ";
    } else if (flow == Flow::StreamFallback) {
        what_failed = "Fallback to remote failed: ";
    }
    return Error::upstream(std::string(what_failed) + error.display());
}

Error ExchangeRecord::answer_unreadable(std::string_view why) {
    TOVARLEN_LOG_ERROR(kServerTarget, "Unreadable answer (endpoint={} model={} back_end={} status={}): {}",
                       endpoint_name(booking_.endpoint), booking_.model, back_end_, status_, why);
    count_stream();
    // The reason is wrapped as a Decode error, so the accounting books it through the same call as
    // a transport failure.
    context_.accounting.exchange_failed(booking_, http_client::HttpError(http_client::HttpError::Kind::Decode, url_,
                                                                         {std::string(why)}),
                                        since_start());
    entry_.status = 502;
    entry_.unreadable = std::string(why);
    finish();
    return Error::upstream("The back end's answer could not be read: " + std::string(why));
}

void ExchangeRecord::stream_unreadable(std::string_view why) {
    TOVARLEN_LOG_ERROR(kServerTarget, "Stream unreadable (model={} elapsed={:.1f}s bytes={}): {}", booking_.model,
                       seconds(Clock::now() - stream_started_), stream_bytes_, why);
    // The head has already gone to the client, so no error is returned and the entry keeps the
    // status set when the answer began; the break is recorded beside it.
    context_.accounting.stream_broke(
        booking_, http_client::HttpError(http_client::HttpError::Kind::Decode, url_, {std::string(why)}), since_start());
    entry_.stream_broke = true;
    entry_.unreadable = std::string(why);
    finish();
}

void ExchangeRecord::client_left() {
    // The destructor and callers may both report this. The check keeps a finished exchange from
    // being marked as abandoned; before that, usage gathered so far is still priced by finish.
    if (finished_) {
        return;
    }
    count_stream();
    entry_.client_left = true;
    finish();
}

void ExchangeRecord::finish() {
    if (finished_) {
        return;
    }
    // Set before the work below, so that a second end reported for the same exchange, including
    // the destructor's, does nothing.
    finished_ = true;
    // Missing usage is priced as zero tokens only to learn the price class, which the entry shows
    // even when tokens and cost are left out.
    const TokenKinds kinds = kinds_of(usage_.value_or(TokenCounts{}));
    const PriceList::Priced priced = context_.app.counters->prices().price(booking_.model, booking_.route, kinds);
    if (usage_) {  // without usage, tokens and cost are unknown, not 0
        context_.accounting.cost_counted(booking_, kinds, priced);
    }
    if (!keeps_entry_) {
        return;
    }
    entry_.pricing = priced.price_class;
    if (usage_) {
        entry_.tokens = kinds;
        entry_.cost = priced.cost;
    }
    // The last step, once price, tokens and the flags set by the callers are all in the entry.
    book_entry(context_, entry_, arrival_);
}

}  // namespace tovarlen
