#pragma once

// One worker's bookkeeping. Each event of an exchange is one call that updates the statistics and
// the metrics together, under the worker's own lock: the other workers never wait for it, and a
// report, which takes every worker's lock at once (see Counters), never sees half an event.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "accounting/booking.hpp"
#include "accounting/metrics.hpp"
#include "accounting/model_names.hpp"
#include "accounting/stats.hpp"
#include "cost/pricing.hpp"
#include "http_client/http_error.hpp"
#include "usage/token_counts.hpp"

namespace tovarlen {

class alignas(64) Accounting {  // aligned so that two workers' shares never share a cache line
public:
    using Seconds = std::chrono::duration<double>;

    explicit Accounting(ModelNames& names) : names_(names) {}

    // A request reached a relaying handler.
    void request_received();
    // A stream's answer began, or it failed (a fallback's stream is counted as the local one it
    // replaces, which the caller passes).
    void stream_counted(const Booking& booking);
    // Sending failed, or the answer could not be read: the client gets the proxy's own error.
    void exchange_failed(const Booking& booking, const http_client::HttpError& error, Seconds elapsed);
    // An answer read whole was relayed, with the usage found in it (none when it was no JSON).
    void answer_relayed(const Booking& booking, int status, const std::optional<TokenCounts>& usage, Seconds elapsed);
    // An answer relayed as it comes: its head went out, its first byte is now.
    void stream_head_relayed(const Booking& booking, int status, Seconds first_byte);
    // A stream reported usage: its tokens are counted at once.
    void usage_found(const Booking& booking, const TokenCounts& usage);
    // A request's usage priced, once, from its latest totals when it is over (a price of each
    // increment of a stream on its own would differ: cached tokens reported after the prompt's
    // would be charged as fresh input first).
    void cost_counted(const Booking& booking, const TokenKinds& kinds, const PriceList::Priced& priced);
    // One attempt sent to `back_end`, and how it ended; a request answered by another attempt than
    // its first, and why that one failed.
    void attempt_counted(std::string_view back_end, std::string_view outcome);
    void failover_counted(std::string_view reason);
    void translated_counted(Endpoint endpoint, Protocol back_end_protocol);
    // In-band error events inside an answer relayed as it comes.
    void error_events_found(const Booking& booking, std::uint64_t events);
    // An answer relayed as it came has ended; a whole answer's usage is counted now, with the
    // answer (a stream's was counted as it was found).
    void relayed_answer_ended(const Booking& booking, const std::optional<TokenCounts>& whole_usage, Seconds elapsed);
    void stream_broke(const Booking& booking, const http_client::HttpError& error, Seconds elapsed);

    // Requests being answered, open streams included, and open client connections.
    void request_began();
    void request_finished();
    void connection_opened();
    void connection_closed();

private:
    // A whole answer in the statistics and its tokens in the metrics; the caller holds the lock.
    void count_whole_answer(const Booking& booking, const std::optional<TokenCounts>& usage);
    // The name the counters keep for the booking's model (see ModelNames); the caller holds the lock.
    std::string_view counted_model(const Booking& booking);

    friend class Counters;
    mutable std::mutex mutex_;
    ModelNames& names_;
    std::set<std::string, std::less<>> known_names_;  // this worker's copy of the names admitted
    std::uint64_t requests_processed_ = 0;
    Stats stats_;
    Metrics metrics_;
};

}  // namespace tovarlen
