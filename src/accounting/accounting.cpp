/*
 * Turns each event of an exchange into updates of one worker's statistics and metrics. Every
 * public method takes the mutex once and holds it to its end, so the two change together; the
 * private helpers expect it held, and since it is not recursive, no public method may call
 * another. Events that are counted per model first pass the booking through counted_model. Token
 * counts arrive by two paths: usage_found for streams, as usage turns up, and count_whole_answer
 * for the rest, once the answer is complete.
 */
#include "accounting/accounting.hpp"

#include "text/utf8.hpp"

namespace tovarlen {

// Looks in this worker's own set first and asks names_ only for a name not found there. The view
// returned points into a set node, which stays put as other names are added, so entries must not
// be erased while a view is in use.
std::string_view Accounting::counted_model(const Booking& booking) {
    const std::string_view cut = utf8_prefix(booking.model, ModelNames::kMaxNameBytes);
    if (const auto known = known_names_.find(cut); known != known_names_.end()) {
        return *known;
    }
    std::string name = names_.counted_name(booking.model);
    // The catch-all name is not kept in the set, so a model that got it is put to names_ again the
    // next time.
    if (name == ModelNames::kOther) {
        return ModelNames::kOther;
    }
    return *known_names_.insert(std::move(name)).first;
}

void Accounting::request_received() {
    std::lock_guard lock(mutex_);
    ++requests_processed_;
}

void Accounting::stream_counted(const Booking& booking) {
    std::lock_guard lock(mutex_);
    const std::string_view model = counted_model(booking);
    // Everything but Local takes the second branch, Bypass included.
    if (booking.route == Route::Local) {
        stats_.record_llm_stream(model);
    } else {
        stats_.record_stream(model);
    }
}

void Accounting::exchange_failed(const Booking& booking, const http_client::HttpError& error, Seconds elapsed) {
    std::lock_guard lock(mutex_);
    metrics_.count_failure(booking, error, elapsed);
}

// Tokens go to the metrics before the early return, which is reached only without usage. A remote
// Chat answer without usage therefore adds nothing here, while a bypassed one is recorded with
// zero tokens.
void Accounting::count_whole_answer(const Booking& booking, const std::optional<TokenCounts>& usage) {
    const std::string_view model = counted_model(booking);
    if (usage) {
        metrics_.count_tokens(model, booking, *usage);
    }
    // Chat's local and remote answers count when they are JSON; bypass answers, and those of the
    // endpoints relayed byte for byte, whatever they hold.
    if (!usage && booking.endpoint == Endpoint::Chat && booking.route != Route::Bypass) {
        return;
    }
    const TokenCounts counted = usage.value_or(TokenCounts{});
    switch (booking.route) {
        case Route::Bypass:
            stats_.record_bypass(model);
            stats_.add_bypass_usage(model, counted.input, counted.output);
            break;
        case Route::Local:
            stats_.record_llm(model, counted.input, counted.output);
            break;
        // A fallback's whole answer is booked as a remote one.
        case Route::Remote:
        case Route::Fallback:
            stats_.record_remote(model, counted.input, counted.output);
            break;
    }
}

void Accounting::answer_relayed(const Booking& booking, int status, const std::optional<TokenCounts>& usage,
                                Seconds elapsed) {
    std::lock_guard lock(mutex_);
    // Streams are counted here too; only the per-model part below is limited to whole answers.
    metrics_.count_answer(booking, status, elapsed);
    if (!booking.stream) {  // a stream refused before it began was counted when it was sent
        count_whole_answer(booking, usage);
    }
}

void Accounting::stream_head_relayed(const Booking& booking, int status, Seconds first_byte) {
    std::lock_guard lock(mutex_);
    metrics_.count_stream_head(booking, status, first_byte);
}

void Accounting::usage_found(const Booking& booking, const TokenCounts& usage) {
    std::lock_guard lock(mutex_);
    const std::string_view model = counted_model(booking);
    // The flag separates local from all other routes, so bypass and fallback streams add their
    // tokens on the non-local side.
    stats_.add_stream_usage(model, booking.route == Route::Local, usage.input, usage.output);
    metrics_.count_tokens(model, booking, usage);
}

void Accounting::cost_counted(const Booking& booking, const TokenKinds& kinds, const PriceList::Priced& priced) {
    std::lock_guard lock(mutex_);
    const std::string_view model = counted_model(booking);
    // A missing cost is added as zero, but the price class still goes to both counters.
    const std::uint64_t cost = priced.cost.value_or(0);
    metrics_.count_cost(model, booking, priced.price_class, cost);
    stats_.add_cost(model, booking.route, kinds, priced.price_class, cost);
}

void Accounting::attempt_counted(std::string_view back_end, std::string_view outcome) {
    std::lock_guard lock(mutex_);
    metrics_.count_attempt(back_end, outcome);
}

void Accounting::translated_counted(Endpoint endpoint, Protocol back_end_protocol) {
    std::lock_guard lock(mutex_);
    metrics_.count_translated(endpoint, back_end_protocol);
}

void Accounting::failover_counted(std::string_view reason) {
    std::lock_guard lock(mutex_);
    metrics_.count_failover(reason);
}

void Accounting::error_events_found(const Booking& booking, std::uint64_t events) {
    std::lock_guard lock(mutex_);
    metrics_.count_error_events(booking, events);
}

void Accounting::relayed_answer_ended(const Booking& booking, const std::optional<TokenCounts>& whole_usage,
                                      Seconds elapsed) {
    std::lock_guard lock(mutex_);
    // Counted for whole answers as well as streams, since both may be relayed as they come.
    metrics_.count_stream_end(booking.route, elapsed);
    if (!booking.stream) {
        count_whole_answer(booking, whole_usage);
    }
}

// This already counts the end of the stream, so relayed_answer_ended must not be called for the
// same answer, or it would end twice.
void Accounting::stream_broke(const Booking& booking, const http_client::HttpError& error, Seconds elapsed) {
    std::lock_guard lock(mutex_);
    stats_.add_stream_mid_error();
    metrics_.count_stream_break(error);
    metrics_.count_stream_end(booking.route, elapsed);
}

// Each call needs one request_finished to match, on failures too, or the number of requests being
// answered drifts.
void Accounting::request_began() {
    std::lock_guard lock(mutex_);
    metrics_.request_started();
}

void Accounting::request_finished() {
    std::lock_guard lock(mutex_);
    metrics_.request_ended();
}

void Accounting::connection_opened() {
    std::lock_guard lock(mutex_);
    metrics_.connection_opened();
}

void Accounting::connection_closed() {
    std::lock_guard lock(mutex_);
    metrics_.connection_closed();
}

}  // namespace tovarlen
