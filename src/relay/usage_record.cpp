/*
 * Gathers what is learnt about one request in a LedgerEntry and appends it to the ledger at the
 * end. The constructor files the first decision through rerouted(); head() and answered() add
 * status, timing, tokens and the reported model, and finish() prices the tokens. refused() fills
 * and writes a line in one go. Both end in write(), which sets time, id and duration.
 */
#include "relay/usage_record.hpp"

#include "accounting/model_names.hpp"
#include "relay/worker_context.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace tovarlen {
namespace {

// Names a client chose are kept as the counters keep them: at most 256 bytes.
std::string bounded_name(std::string_view name) {
    return std::string(utf8_prefix(name, ModelNames::kMaxNameBytes));
}

// Wall time of a steady instant, for the line's time.
std::chrono::system_clock::time_point wall_time_of(UsageRecord::Clock::time_point instant) {
    // A steady clock has no calendar time, so the instant's age is taken off the wall clock: an
    // arrival 3 seconds ago becomes the present wall time minus 3 seconds.
    return std::chrono::system_clock::now() -
           std::chrono::duration_cast<std::chrono::system_clock::duration>(UsageRecord::Clock::now() - instant);
}

}  // namespace

bool UsageRecord::kept() const noexcept {
    return context_->ledger != nullptr;
}

UsageRecord::UsageRecord(WorkerContext& context, const Decision& decision, Clock::time_point arrival)
    : context_(&context), arrival_(arrival) {
    rerouted(decision);
}

void UsageRecord::rerouted(const Decision& decision) {
    if (!kept()) {
        return;
    }
    // The fields of an earlier decision are overwritten, so the line names the back end and model
    // that carried the request last.
    entry_.endpoint = decision.booking.endpoint;
    entry_.route = decision.booking.route;
    entry_.stream = decision.booking.stream;
    entry_.model_asked = bounded_name(decision.asked_model);
    entry_.model_routed = bounded_name(decision.booking.model);
    entry_.upstream = decision.back_end;
}

void UsageRecord::head(int status, const http_client::Headers& headers) {
    if (!kept()) {
        return;
    }
    entry_.status = status;
    // Counted from the arrival, so after a reroute it includes the time spent on earlier attempts.
    entry_.first_byte = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - arrival_);
    for (const http_client::Header& header : headers) {
        // The first acceptable value under either name is kept; a value that is_header_text
        // rejects is passed over and the search goes on.
        if ((equals_lower_ascii(header.name, "x-request-id") || equals_lower_ascii(header.name, "request-id")) &&
            is_header_text(header.value)) {
            entry_.back_end_request_id = bounded_name(header.value);
            return;
        }
    }
}

void UsageRecord::answered(ScanResult found) {
    if (!kept()) {
        return;
    }
    // Counts add up over several calls, while a model named later replaces the earlier one.
    if (found.usage) {
        usage_ = usage_.value_or(TokenCounts{});
        *usage_ += *found.usage;
    }
    if (found.model) {
        entry_.model_reported = bounded_name(*found.model);
    }
}

void UsageRecord::finish() {
    if (finished_ || !kept()) {
        return;
    }
    finished_ = true;
    const TokenKinds kinds = kinds_of(usage_.value_or(TokenCounts{}));
    // rerouted() has filled in model and route, as the constructor calls it. The price class is
    // recorded even without usage, when zero counts are priced.
    const PriceList::Priced priced = context_->app.counters->prices().price(*entry_.model_routed, *entry_.route, kinds);
    entry_.pricing = priced.price_class;
    if (usage_) {  // without usage, tokens and cost are unknown, not 0
        entry_.tokens = kinds;
        entry_.cost = priced.cost;
    }
    write(*context_, entry_, arrival_);
}

void UsageRecord::refused(WorkerContext& context, Endpoint endpoint, int status, Clock::time_point arrival) {
    if (context.ledger == nullptr) {
        return;
    }
    LedgerEntry entry;
    entry.endpoint = endpoint;
    entry.status = status;
    write(context, entry, arrival);
}

void UsageRecord::write(WorkerContext& context, LedgerEntry& entry, Clock::time_point arrival) {
    entry.time = wall_time_of(arrival);
    entry.id = context.ledger->next_id();
    // Taken when the line is written, so a stream's duration runs until finish().
    entry.duration = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - arrival);
    context.ledger->append(entry);
}

}  // namespace tovarlen
