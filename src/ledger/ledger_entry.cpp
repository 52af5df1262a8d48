#include "ledger/ledger_entry.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "text/ascii.hpp"
#include "text/utc_time.hpp"

namespace tovarlen {

void write_token_kinds(json::Writer& w, const TokenKinds& tokens) {
    for (const auto& [name, member] : kTokenKindMembers) {
        w.key(name);
        w.integer(tokens.*member);
    }
}
namespace {

void optional_string(json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
    w.key(key);
    if (value) {
        w.string(*value);
    } else {
        w.null();
    }
}

void optional_status(json::Writer& w, const std::optional<int>& status) {
    w.key("status");
    if (status) {
        w.integer(static_cast<std::uint64_t>(*status));
    } else {
        w.null();
    }
}

// Milliseconds with microseconds: "12.345".
void write_milliseconds(json::Writer& w, std::chrono::microseconds duration) {
    const auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
    char text[32];
    char* end = std::to_chars(text, text + sizeof text - 4, us / 1000).ptr;
    *end++ = '.';
    end = put_digits(end, static_cast<std::uint32_t>(us % 1000), 3);
    w.raw(std::string_view(text, static_cast<std::size_t>(end - text)));
}

}  // namespace

void append_ledger_line(std::string& out, const LedgerEntry& entry) {
    json::Writer w(out);
    w.begin_object();
    w.key("time");
    fmt::memory_buffer time;
    append_rfc3339(time, entry.time, 3);
    w.string(std::string_view(time.data(), time.size()));
    w.key("id");
    w.string(entry.id);
    w.key("endpoint");
    w.string(endpoint_name(entry.endpoint));
    w.key("route");
    if (entry.route) {
        w.string(route_name(*entry.route));
    } else {
        w.null();
    }
    optional_status(w, entry.status);
    w.key("stream");
    w.boolean(entry.stream);
    optional_string(w, "model_asked", entry.model_asked);
    optional_string(w, "model_routed", entry.model_routed);
    optional_string(w, "model_reported", entry.model_reported);
    optional_string(w, "upstream", entry.upstream);
    optional_string(w, "back_end_request_id", entry.back_end_request_id);
    w.key("tokens");
    if (entry.tokens) {
        w.begin_object();
        write_token_kinds(w, *entry.tokens);
        w.end_object();
    } else {
        w.null();
    }
    w.key("pricing");
    if (entry.pricing) {
        w.string(price_class_name(*entry.pricing));
    } else {
        w.null();
    }
    w.key("cost_usd");
    if (entry.cost) {
        w.raw(dollars(*entry.cost));
    } else {
        w.null();
    }
    w.key("duration_ms");
    write_milliseconds(w, entry.duration);
    w.key("first_byte_ms");
    if (entry.first_byte) {
        write_milliseconds(w, *entry.first_byte);
    } else {
        w.null();
    }
    w.key("stream_broke");
    w.boolean(entry.stream_broke);
    w.key("client_left");
    w.boolean(entry.client_left);
    w.key("translated");
    w.boolean(entry.translated);
    w.key("back_end_protocol");
    if (entry.back_end_protocol) {
        w.string(protocol_name(*entry.back_end_protocol));
    } else {
        w.null();
    }
    w.key("attempts");
    w.begin_array();
    for (const LedgerAttempt& attempt : entry.attempts) {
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
    w.end_object();
    out += '\n';
}

}  // namespace tovarlen
