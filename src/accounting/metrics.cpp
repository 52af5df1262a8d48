#include "accounting/metrics.hpp"

#include <fmt/format.h>

#include <iterator>
#include <optional>

namespace tovarlen {
namespace {

constexpr std::array<std::string_view, 5> kErrorClassNames = {"connect", "timeout", "body", "decode", "other"};

// A label value as the text format wants it: backslash, double quote and line feed escaped.
std::string label_value(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

void family(fmt::memory_buffer& out, std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

void Metrics::Histogram::observe(Seconds value) {
    std::size_t bucket = 0;
    while (bucket < kBuckets.size() && value.count() > kBuckets[bucket]) {
        ++bucket;
    }
    ++counts[bucket];
    sum += value.count();
}

void Metrics::Histogram::add(const Histogram& other) {
    for (std::size_t i = 0; i < counts.size(); ++i) {
        counts[i] += other.counts[i];
    }
    sum += other.sum;
}

Metrics::ErrorClass Metrics::class_of(const http_client::HttpError& error) {
    switch (error.kind()) {
        case http_client::HttpError::Kind::Connect: return ErrorClass::Connect;
        case http_client::HttpError::Kind::Timeout: return ErrorClass::Timeout;
        case http_client::HttpError::Kind::Body: return ErrorClass::Body;
        case http_client::HttpError::Kind::Decode: return ErrorClass::Decode;
        default: return ErrorClass::Other;
    }
}

void Metrics::count_status(const Booking& booking, int status) {
    const int status_class = status / 100;
    if (status_class >= 1 && status_class <= 5) {
        ++requests_[slot(booking.endpoint, booking.route)][static_cast<std::size_t>(status_class - 1)];
    }
}

void Metrics::count_answer(const Booking& booking, int status, Seconds total) {
    count_status(booking, status);
    first_byte_[static_cast<std::size_t>(booking.route)].observe(total);
    duration_[static_cast<std::size_t>(booking.route)].observe(total);
}

void Metrics::count_stream_head(const Booking& booking, int status, Seconds first_byte) {
    count_status(booking, status);
    first_byte_[static_cast<std::size_t>(booking.route)].observe(first_byte);
}

void Metrics::count_stream_end(Route route, Seconds total) {
    duration_[static_cast<std::size_t>(route)].observe(total);
}

void Metrics::count_failure(const Booking& booking, const http_client::HttpError& error, Seconds total) {
    ++back_end_errors_[static_cast<std::size_t>(class_of(error))];
    count_answer(booking, 502, total);
}

void Metrics::count_stream_break(const http_client::HttpError& error) {
    ++stream_breaks_;
    ++back_end_errors_[static_cast<std::size_t>(class_of(error))];
}

void Metrics::Tokens::add(const Tokens& other) {
    counted = counted || other.counted;
    input = saturating_add(input, other.input);
    output = saturating_add(output, other.output);
    cache_read = saturating_add(cache_read, other.cache_read);
    cache_write = saturating_add(cache_write, other.cache_write);
    cost = saturating_add(cost, other.cost);
    priced = priced || other.priced;
    unpriced_requests = saturating_add(unpriced_requests, other.unpriced_requests);
}

Metrics::Tokens& Metrics::tokens_of(std::string_view model, const Booking& booking) {
    auto found = tokens_.find(model);
    if (found == tokens_.end()) {
        found = tokens_.emplace(std::string(model), std::array<Tokens, kSlots>{}).first;
    }
    return found->second[slot(booking.endpoint, booking.route)];
}

void Metrics::count_tokens(std::string_view model, const Booking& booking, const TokenCounts& usage) {
    tokens_of(model, booking).add(Tokens{.counted = true,
                                         .input = usage.input,
                                         .output = usage.output,
                                         .cache_read = usage.cache_read,
                                         .cache_write = usage.cache_write});
}

void Metrics::count_cost(std::string_view model, const Booking& booking, PriceClass price_class, std::uint64_t cost) {
    tokens_of(model, booking).add(Tokens{.counted = true,
                                         .cost = cost,
                                         .priced = price_class == PriceClass::Priced,
                                         .unpriced_requests = price_class == PriceClass::Unpriced ? 1u : 0u});
}

void Metrics::count_error_events(const Booking& booking, std::uint64_t events) {
    error_events_[slot(booking.endpoint, booking.route)] += events;
}

void Metrics::add(const Metrics& other) {
    for (std::size_t slot = 0; slot < kSlots; ++slot) {
        for (std::size_t status = 0; status < kStatusClasses; ++status) {
            requests_[slot][status] += other.requests_[slot][status];
        }
        error_events_[slot] += other.error_events_[slot];
    }
    for (std::size_t route = 0; route < kRouteCount; ++route) {
        first_byte_[route].add(other.first_byte_[route]);
        duration_[route].add(other.duration_[route]);
    }
    for (const auto& [model, by_slot] : other.tokens_) {
        auto& mine = tokens_.try_emplace(model).first->second;
        for (std::size_t slot = 0; slot < kSlots; ++slot) {
            mine[slot].add(by_slot[slot]);
        }
    }
    stream_breaks_ += other.stream_breaks_;
    for (std::size_t i = 0; i < kErrorClasses; ++i) {
        back_end_errors_[i] += other.back_end_errors_[i];
    }
    in_flight_ += other.in_flight_;
    open_connections_ += other.open_connections_;
}

std::string Metrics::exposition(const ProcessCounts& process) const {
    fmt::memory_buffer out;
    auto line = std::back_inserter(out);

    family(out, "tovarlen_requests_total", "counter", "Requests answered, by endpoint, route and status class.");
    for (const Endpoint endpoint : kEndpoints) {
        for (const Route route : kRoutes) {
            if (!takes_route(endpoint, route)) {
                continue;
            }
            for (std::size_t status = 0; status < kStatusClasses; ++status) {
                fmt::format_to(line, "tovarlen_requests_total{{endpoint=\"{}\",route=\"{}\",status_class=\"{}xx\"}} {}\n",
                               endpoint_name(endpoint), route_name(route), status + 1,
                               requests_[slot(endpoint, route)][status]);
            }
        }
    }
    // Each token family: its name, help, and what of a model's slot it shows (none: no line).
    struct TokenFamily {
        std::string_view name;
        std::string_view help;
        std::optional<std::string> (*value)(const Tokens& tokens);
    };
    const TokenFamily token_families[] = {
        {"tovarlen_input_tokens_total", "Prompt tokens the back ends reported, cached ones included, by endpoint, model and route.",
         [](const Tokens& t) { return std::optional(std::to_string(t.input)); }},
        {"tovarlen_output_tokens_total", "Completion tokens the back ends reported, by endpoint, model and route.",
         [](const Tokens& t) { return std::optional(std::to_string(t.output)); }},
        {"tovarlen_cache_read_tokens_total", "Prompt tokens read from the back ends' caches, by endpoint, model and route.",
         [](const Tokens& t) { return std::optional(std::to_string(t.cache_read)); }},
        {"tovarlen_cache_write_tokens_total", "Prompt tokens written to the back ends' caches, by endpoint, model and route.",
         [](const Tokens& t) { return std::optional(std::to_string(t.cache_write)); }},
        // A name that gathers priced and unpriced models ("(other)") keeps its known cost here, and
        // counts the rest in the next family.
        {"tovarlen_cost_usd_total", "What the priced models' tokens cost, in US dollars, by endpoint, model and route.",
         [](const Tokens& t) { return t.priced ? std::optional(dollars(t.cost)) : std::nullopt; }},
        {"tovarlen_unpriced_requests_total",
         "Requests whose model has no price (their cost is not known), by endpoint, model and route.",
         [](const Tokens& t) {
             return t.unpriced_requests > 0 ? std::optional(std::to_string(t.unpriced_requests)) : std::nullopt;
         }},
    };
    for (const TokenFamily& token_family : token_families) {
        family(out, token_family.name, "counter", token_family.help);
        for (const auto& [model, by_slot] : tokens_) {
            for (const Endpoint endpoint : kEndpoints) {
                for (const Route route : kRoutes) {
                    const Tokens& tokens = by_slot[slot(endpoint, route)];
                    const std::optional<std::string> value = tokens.counted ? token_family.value(tokens) : std::nullopt;
                    if (value) {
                        fmt::format_to(line, "{}{{endpoint=\"{}\",model=\"{}\",route=\"{}\"}} {}\n", token_family.name,
                                       endpoint_name(endpoint), label_value(model), route_name(route), *value);
                    }
                }
            }
        }
    }
    family(out, "tovarlen_stream_breaks_total", "counter", "Relayed streams that broke before their end.");
    fmt::format_to(line, "tovarlen_stream_breaks_total {}\n", stream_breaks_);
    family(out, "tovarlen_stream_error_events_total", "counter",
           "In-band error events inside relayed answers, by endpoint and route.");
    for (const Endpoint endpoint : kEndpoints) {
        for (const Route route : kRoutes) {
            if (const std::uint64_t events = error_events_[slot(endpoint, route)]; events > 0) {
                fmt::format_to(line, "tovarlen_stream_error_events_total{{endpoint=\"{}\",route=\"{}\"}} {}\n",
                               endpoint_name(endpoint), route_name(route), events);
            }
        }
    }
    family(out, "tovarlen_backend_errors_total", "counter",
           "Back-end requests that could not be sent or read, by class.");
    for (std::size_t i = 0; i < kErrorClasses; ++i) {
        fmt::format_to(line, "tovarlen_backend_errors_total{{class=\"{}\"}} {}\n", kErrorClassNames[i],
                       back_end_errors_[i]);
    }
    family(out, "tovarlen_requests_in_flight", "gauge", "Chat requests being answered now, open streams included.");
    fmt::format_to(line, "tovarlen_requests_in_flight {}\n", in_flight_);
    family(out, "tovarlen_open_connections", "gauge", "Client connections open now.");
    fmt::format_to(line, "tovarlen_open_connections {}\n", open_connections_);
    family(out, "tovarlen_log_lines_lost_total", "counter",
           "Log lines that never reached the log: its output was not taking them, or its file could not be written.");
    fmt::format_to(line, "tovarlen_log_lines_lost_total {}\n", process.log_lines_lost);
    family(out, "tovarlen_usage_lines_lost_total", "counter",
           "Usage ledger lines that could not be written: the ledger's folder or disk was failing.");
    fmt::format_to(line, "tovarlen_usage_lines_lost_total {}\n", process.usage_lines_lost);

    const auto histograms = [&](std::string_view name, std::string_view help, const std::array<Histogram, kRouteCount>& of) {
        family(out, name, "histogram", help);
        for (const Route route : kRoutes) {
            const Histogram& histogram = of[static_cast<std::size_t>(route)];
            std::uint64_t cumulative = 0;
            for (std::size_t i = 0; i < kBuckets.size(); ++i) {
                cumulative += histogram.counts[i];
                fmt::format_to(line, "{}_bucket{{route=\"{}\",le=\"{}\"}} {}\n", name, route_name(route), kBuckets[i],
                               cumulative);
            }
            cumulative += histogram.counts.back();
            fmt::format_to(line, "{}_bucket{{route=\"{}\",le=\"+Inf\"}} {}\n", name, route_name(route), cumulative);
            fmt::format_to(line, "{}_sum{{route=\"{}\"}} {}\n", name, route_name(route), histogram.sum);
            fmt::format_to(line, "{}_count{{route=\"{}\"}} {}\n", name, route_name(route), cumulative);
        }
    };
    histograms("tovarlen_time_to_first_byte_seconds",
               "Time from the start of a back-end exchange to the first byte of the answer, by route.", first_byte_);
    histograms("tovarlen_request_duration_seconds",
               "Time from the start of a back-end exchange to the end of the answer, by route.", duration_);
    return fmt::to_string(out);
}

}  // namespace tovarlen
