#include "accounting/accounting.hpp"

namespace tovarlen {

void Accounting::request_received() {
    std::lock_guard lock(mutex_);
    ++requests_processed_;
}

void Accounting::exchange_started(const Booking& booking) {
    // A fallback was counted as the local stream it replaces.
    if (!booking.stream || booking.route == Route::Fallback) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (booking.route == Route::Local) {
        stats_.record_llm_stream(booking.model);
    } else {
        stats_.record_stream(booking.model);
    }
}

void Accounting::exchange_failed(const Booking& booking, const http_client::HttpError& error, Seconds elapsed) {
    std::lock_guard lock(mutex_);
    metrics_.count_failure(booking.route, error, elapsed);
}

void Accounting::answer_relayed(const Booking& booking, int status, const std::optional<TokenCounts>& usage,
                                Seconds elapsed) {
    std::lock_guard lock(mutex_);
    metrics_.count_answer(booking.route, status, elapsed);
    if (booking.stream) {
        return;  // a stream refused before it began: counted when it was sent
    }
    if (usage) {
        metrics_.count_tokens(booking.model, booking.route, usage->input, usage->output);
    }
    // Bypass answers count whatever they hold; local and remote ones when they are JSON.
    switch (booking.route) {
        case Route::Bypass:
            stats_.record_bypass(booking.model);
            stats_.add_bypass_usage(booking.model, usage ? usage->input : 0, usage ? usage->output : 0);
            break;
        case Route::Local:
            if (usage) {
                stats_.record_llm(booking.model, usage->input, usage->output);
            }
            break;
        case Route::Remote:
        case Route::Fallback:
            if (usage) {
                stats_.record_remote(booking.model, usage->input, usage->output);
            }
            break;
    }
}

void Accounting::stream_head_relayed(const Booking& booking, int status, Seconds first_byte) {
    std::lock_guard lock(mutex_);
    metrics_.count_stream_head(booking.route, status, first_byte);
}

void Accounting::usage_found(const Booking& booking, const TokenCounts& usage) {
    std::lock_guard lock(mutex_);
    stats_.add_stream_usage(booking.model, booking.route == Route::Local, usage.input, usage.output);
    metrics_.count_tokens(booking.model, booking.route, usage.input, usage.output);
}

void Accounting::stream_ended(const Booking& booking, Seconds elapsed) {
    std::lock_guard lock(mutex_);
    metrics_.count_stream_end(booking.route, elapsed);
}

void Accounting::stream_broke(const Booking& booking, const http_client::HttpError& error, Seconds elapsed) {
    std::lock_guard lock(mutex_);
    stats_.add_stream_mid_error();
    metrics_.count_stream_break(error);
    metrics_.count_stream_end(booking.route, elapsed);
}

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
