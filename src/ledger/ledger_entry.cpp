/*
 * Turns a LedgerEntry into its line of JSON. append_ledger_line opens one object on the output
 * string and passes the same writer through write_request, write_outcome and write_attempts, so
 * the order of calls there is the order of keys in the line. Optional values go through nullable,
 * which keeps a key present when its value is absent. read_line in the ledger report looks up
 * several of these keys by name, so renaming one here means changing it there too.
 */
#include "ledger/ledger_entry.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "text/ascii.hpp"
#include "text/utc_time.hpp"

namespace tovarlen {

// Writes members only, without braces, so the caller must have an object open.
void write_token_kinds(json::Writer& w, const TokenKinds& tokens) {
    for (const auto& [name, member] : kTokenKindMembers) {
        w.key(name);
        w.integer(tokens.*member);
    }
}

namespace {

// `key`, then the value as `write` writes it, or null.
template <class T, class Write>
void nullable(json::Writer& w, std::string_view key, const std::optional<T>& value, Write&& write) {
    // The key goes out before the value is looked at; `write` must then write exactly one value,
    // or the commas and colons go wrong.
    w.key(key);
    if (value) {
        write(*value);
    } else {
        w.null();
    }
}

void optional_string(json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
    nullable(w, key, value, [&](const std::string& text) { w.string(text); });
}

void optional_status(json::Writer& w, const std::optional<int>& status) {
    // Writer::integer takes unsigned values only, so a status must not be negative.
    nullable(w, "status", status, [&](int value) { w.integer(static_cast<std::uint64_t>(value)); });
}

// Milliseconds with microseconds: "12.345".
void write_milliseconds(json::Writer& w, std::chrono::microseconds duration) {
    // A negative duration becomes 0, as the cast to unsigned would turn it into a huge number.
    const auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
    char text[32];
    // The 4 bytes held back are for the point and the three decimals.
    char* end = std::to_chars(text, text + sizeof text - 4, us / 1000).ptr;
    *end++ = '.';
    // The remainder must keep its leading zeros: 12045 microseconds are 12.045, not 12.45.
    end = put_digits(end, static_cast<std::uint32_t>(us % 1000), 3);
    w.raw(std::string_view(text, static_cast<std::size_t>(end - text)));
}

// When it came, what it asked for and where it went.
void write_request(json::Writer& w, const LedgerEntry& entry) {
    w.key("time");
    fmt::memory_buffer time;
    append_rfc3339(time, entry.time, 3);
    w.string(std::string_view(time.data(), time.size()));
    w.key("id");
    w.string(entry.id);
    w.key("endpoint");
    w.string(endpoint_name(entry.endpoint));
    nullable(w, "route", entry.route, [&](Route route) { w.string(route_name(route)); });
    optional_status(w, entry.status);
    w.key("stream");
    w.boolean(entry.stream);
    optional_string(w, "model_asked", entry.model_asked);
    optional_string(w, "model_routed", entry.model_routed);
    optional_string(w, "model_reported", entry.model_reported);
    optional_string(w, "upstream", entry.upstream);
    optional_string(w, "back_end_request_id", entry.back_end_request_id);
}

// What came back, what it cost and how it ended.
void write_outcome(json::Writer& w, const LedgerEntry& entry) {
    nullable(w, "tokens", entry.tokens, [&](const TokenKinds& tokens) {
        w.begin_object();
        write_token_kinds(w, tokens);
        w.end_object();
    });
    nullable(w, "pricing", entry.pricing, [&](PriceClass price_class) { w.string(price_class_name(price_class)); });
    // Written raw to stand as a number without quotes; read_line refuses a cost given as a string.
    nullable(w, "cost_usd", entry.cost, [&](std::uint64_t cost) { w.raw(dollars(cost)); });
    w.key("duration_ms");
    write_milliseconds(w, entry.duration);
    nullable(w, "first_byte_ms", entry.first_byte, [&](std::chrono::microseconds at) { write_milliseconds(w, at); });
    w.key("stream_broke");
    w.boolean(entry.stream_broke);
    // The one key that is left out, not written as null, when there is nothing to say.
    if (entry.unreadable) {
        w.key("unreadable");
        w.string(*entry.unreadable);
    }
    w.key("client_left");
    w.boolean(entry.client_left);
    w.key("translated");
    w.boolean(entry.translated);
    nullable(w, "back_end_protocol", entry.back_end_protocol,
             [&](Protocol protocol) { w.string(protocol_name(protocol)); });
}

void write_attempts(json::Writer& w, const std::vector<LedgerAttempt>& attempts) {
    w.key("attempts");
    // The array is written even when empty, and its length matters: the report counts a request
    // with more than one attempt as a failover.
    w.begin_array();
    for (const LedgerAttempt& attempt : attempts) {
        w.begin_object();
        w.key("model");
        w.string(attempt.model);
        w.key("upstream");
        w.string(attempt.upstream);
        optional_status(w, attempt.status);
        optional_string(w, "error", attempt.error);
        w.key("duration_ms");
        write_milliseconds(w, attempt.duration);
        w.key("waited_ms");
        write_milliseconds(w, attempt.waited);
        w.end_object();
    }
    w.end_array();
}

}  // namespace

void append_ledger_line(std::string& out, const LedgerEntry& entry) {
    json::Writer w(out);
    w.begin_object();
    write_request(w, entry);
    write_outcome(w, entry);
    write_attempts(w, entry.attempts);
    w.end_object();
    // The writer escapes newlines inside strings, so this one can mark the end of the line.
    out += '\n';
}

}  // namespace tovarlen
