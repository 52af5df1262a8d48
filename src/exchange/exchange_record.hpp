#pragma once

// One client request from the arrival of its head to its end: the attempts made for it, the
// answer that came back, its usage and how it ended. The HTTP surface makes it when the request's
// head has arrived; the handlers, the relay and the stream tap report each event to it; it alone
// books them: the worker's statistics and metrics, the request's ledger line, its log lines, and
// its price, worked out once from its latest usage when it is over.
//
// What is counted is the attempt that answered (its route, model and back end); failed attempts
// cost nothing and are listed in the ledger line. Without failover configured, a stream is counted
// when it is dispatched, before anything is sent; with failover, once its answer begins or the
// request fails, on the route that answered. The fallback of a local stream refused as too long
// is counted as the local stream it replaces.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.hpp"
#include "app/worker_context.hpp"
#include "decide/decision.hpp"
#include "failover/judgement.hpp"
#include "http_client/header.hpp"
#include "http_client/http_error.hpp"
#include "ledger/ledger_entry.hpp"
#include "usage/token_counts.hpp"
#include "usage/usage_scanner.hpp"

namespace tovarlen {

class ExchangeRecord {
public:
    using Clock = std::chrono::steady_clock;

    // Where a request that got no answer failed: sending it, or reading a whole answer.
    enum class Stage { Send, Read };

    // A request to `endpoint` whose head arrived at `arrival`.
    ExchangeRecord(WorkerContext& context, Endpoint endpoint, Clock::time_point arrival);
    ExchangeRecord(const ExchangeRecord&) = delete;
    ExchangeRecord& operator=(const ExchangeRecord&) = delete;
    // An exchange dropped before its end was left by its client.
    ~ExchangeRecord();

    // The proxy answered the request itself with `status`, before or instead of any back end: a
    // refusal, or a token count it estimated.
    void answered_here(int status);

    // --- attempts
    // A candidate's decision was taken: its notes are written (the first counts the request).
    void decision_taken(const Decision& decision);
    // An attempt on `decision` is about to be sent, after waiting `waited` (a back-off or a
    // retry-after).
    void attempt_begun(const Decision& decision, std::chrono::milliseconds waited = {});
    // The attempt got no answer (its client still waits): the flow's line, and another attempt may
    // follow.
    void attempt_failed(const http_client::HttpError& error, Outcome outcome);
    // It was answered with `status`, which is not relayed: another attempt follows.
    void attempt_refused(int status, Outcome outcome);
    // The outbound client sent it again by itself `count` times (a reused connection had died).
    void attempt_resent(std::uint32_t count);
    // A local stream's refusal that was read, as its line shows it.
    void local_refusal_read(std::string_view body);

    // --- the answer
    // The answer's head arrived and is relayed.
    void head(int status, const http_client::Headers& headers);
    // The last attempt's refusal goes to the client after all (the server is stopping).
    void refusal_relayed(int status, const http_client::Headers& headers);
    // A whole answer went to the client, with what its scanner found.
    void answered_whole(ScanResult found);
    // An answer to a stream that was read whole instead (a refusal) went to the client.
    void answered_read(std::string_view body);
    // An answer relayed as it comes: its head went out, then each piece, then its end or break.
    void stream_began();
    void piece_relayed(std::size_t bytes, ScanResult found);
    void stream_ended();
    void stream_broke(const http_client::HttpError& error);
    // No answer: the client gets the proxy's own error (502), which this returns.
    Error failed(const http_client::HttpError& error, Stage stage);
    // An answer that cannot be read as its protocol says (not JSON, cut, of the wrong shape): a
    // whole one is no answer, the client gets the proxy's 502, which this returns; a stream ends
    // broken where that shows.
    Error answer_unreadable(std::string_view why);
    void stream_unreadable(std::string_view why);
    // The client went away before its answer ended.
    void client_left();

    Endpoint endpoint() const noexcept { return endpoint_; }
    const Booking& booking() const noexcept { return booking_; }
    const std::string& back_end() const noexcept { return back_end_; }
    std::size_t attempts() const noexcept { return attempts_; }

private:
    // The flow a booking's lines and texts belong to.
    enum class Flow { Bypass, WholeRemote, WholeLocal, StreamRemote, StreamLocal, StreamFallback, Relayed };
    static Flow flow_of(const Booking& booking) noexcept;

    Clock::duration since_start() const { return Clock::now() - started_; }
    void answer_began(int status, const http_client::Headers& headers);
    void log_send_failure(const http_client::HttpError& error) const;
    void count_stream();
    void add_attempt(std::optional<int> status, Outcome outcome);
    // Prices the usage found, books its cost, and writes the ledger line (and shows it on a watched
    // dashboard); once.
    void finish();

    WorkerContext& context_;
    const Endpoint endpoint_;
    const Clock::time_point arrival_;
    const bool failover_;  // configured: attempts after the first say why they are made
    const bool keeps_entry_;  // for the ledger, or for a dashboard watched when the request came
    Clock::time_point started_;  // of the first attempt
    Clock::time_point attempt_started_;
    std::chrono::milliseconds waited_{0};
    std::size_t attempts_ = 0;
    bool request_counted_ = false;
    std::optional<Outcome> first_failure_;  // of the first attempt, when it failed
    Outcome last_outcome_ = Outcome::Answered;

    // The current attempt's decision, and the first one's booking (a fallback's stream counts as it).
    Booking booking_;
    Booking first_booking_;
    std::string back_end_;
    std::string_view back_end_key_;  // kept by the back ends' health, as the metrics need
    std::string client_model_;
    std::string url_;
    std::uint64_t body_estimate_ = 0;
    bool translated_ = false;
    int status_ = 0;

    std::optional<TokenCounts> usage_;  // the latest totals found
    Clock::time_point stream_started_;
    std::uint64_t stream_bytes_ = 0;
    bool stream_counted_ = false;
    bool finished_ = false;
    LedgerEntry entry_;  // filled only when kept
};

}  // namespace tovarlen
