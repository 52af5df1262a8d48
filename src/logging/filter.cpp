/*
 * Turns a comma-separated filter text into directives and decides from them whether an event is
 * let through. Parsing is all or nothing: one bad piece discards the whole text and the filter
 * becomes plain "info". The constructor then sorts the directives and takes their lowest level,
 * which enabled() relies on to stop at the first match and to reject early.
 */
#include "logging/filter.hpp"

#include <algorithm>
#include <optional>

#include "text/ascii.hpp"

namespace tovarlen::logging {
namespace {

using Directive = Filter::Directive;

// The index of a name is its Level, and "off" comes out as Filter::kOff.
std::optional<std::uint8_t> parse_level(std::string_view word) {
    static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "off"};
    static_assert(std::size(kNames) == Filter::kOff + 1);
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        if (equals_lower_ascii(word, kNames[i])) {
            return static_cast<std::uint8_t>(i);
        }
    }
    return std::nullopt;
}

bool is_target_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
}

bool is_target(std::string_view word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), is_target_char);
}

std::optional<Directive> parse_directive(std::string_view text) {
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) {
        // Levels are tried first, so a bare "warn" sets the level for every target and cannot name
        // a target.
        if (const auto level = parse_level(text)) {
            return Directive{"", *level};
        }
        if (is_target(text)) {
            return Directive{std::string(text), static_cast<std::uint8_t>(Level::Trace)};
        }
        return std::nullopt;
    }
    const std::string_view target = text.substr(0, equals);
    // Only the first '=' splits: "a=b=info" leaves "b=info" as the level, which fails to parse.
    const auto level = parse_level(text.substr(equals + 1));
    if (!is_target(target) || !level) {
        return std::nullopt;
    }
    return Directive{std::string(target), *level};
}

std::optional<std::vector<Directive>> parse_directives(std::string_view text) {
    std::vector<Directive> directives;
    while (true) {
        const auto comma = text.find(',');
        // Without a comma, substr takes the rest of the text. Empty pieces are skipped, so
        // "info,,curl=warn," gives two directives.
        const std::string_view piece = trim_blanks(text.substr(0, comma));
        if (!piece.empty()) {
            auto directive = parse_directive(piece);
            if (!directive) {
                return std::nullopt;
            }
            // A later directive for the same target replaces the earlier one.
            std::erase_if(directives, [&](const Directive& d) { return d.target == directive->target; });
            directives.push_back(std::move(*directive));
        }
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    // An empty text, or one of commas and blanks alone, counts as unparsable rather than as a
    // filter that drops everything.
    if (directives.empty()) {
        return std::nullopt;
    }
    return directives;
}

// "tovarlen" covers "tovarlen" and "tovarlen::server", not "tovarlen_x" or "tovarlen:x".
bool covers(std::string_view directive_target, std::string_view target) {
    if (!target.starts_with(directive_target)) {
        return false;
    }
    const std::string_view rest = target.substr(directive_target.size());
    return directive_target.empty() || rest.empty() || rest.starts_with("::");
}

}  // namespace

Filter Filter::parse(std::string_view text) {
    auto directives = parse_directives(text);
    if (!directives) {
        return Filter({Directive{"", static_cast<std::uint8_t>(Level::Info)}});
    }
    return Filter(std::move(*directives));
}

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)), least_severe_anywhere_(kOff) {
    // Longest first puts the empty target of a bare level last, so with "info,curl=warn" an info
    // event from "curl" meets its own directive first and is dropped.
    std::stable_sort(directives_.begin(), directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    // "warn,curl=debug" gives 1, the number of debug, so a trace event (0) is refused without
    // comparing targets.
    for (const Directive& d : directives_) {
        least_severe_anywhere_ = std::min(least_severe_anywhere_, d.least_severe);
    }
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
    const auto severity = static_cast<std::uint8_t>(level);
    if (severity < least_severe_anywhere_) {
        return false;
    }
    for (const Directive& d : directives_) {
        if (covers(d.target, target)) {
            // An "off" directive holds 5, above error's 4, so no event passes it.
            return severity >= d.least_severe;
        }
    }
    return false;
}

}  // namespace tovarlen::logging
