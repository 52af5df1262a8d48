#pragma once

#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "error/expected.hpp"
#include "logging/level.hpp"

namespace tovarlen::logging {

struct InstallError {
    std::string message;
};

// Sets up the process's logging, once: `filter_text` as a filter (see Filter::parse), lines to
// standard output, or with `file` to the daily file "<file>.<UTC date>" in the working directory.
// Either way one background writer takes the lines of every thread and writes them in time-stamp
// order within a few milliseconds (see OrderedSink); no caller waits for the output. What is
// waiting is written out when the process exits normally.
Expected<std::monostate, InstallError> install(std::string_view filter_text, const std::optional<std::string>& file,
                                               bool no_color);

// Whether an event would be written; false until logging is installed. Library diagnostics are
// switched on only when this lets their target's lines through.
bool enabled(Level level, std::string_view target) noexcept;
// Writes one event if the filter lets it through; for messages built elsewhere (library diagnostics).
void write(Level level, std::string_view target, std::string_view message);
// A value never to be written (a configured API key): it shows as "[redacted]" in every line.
void register_secret(std::string secret);
// The user information of a proxy URL: it shows as "***" before its "@" in every line.
void register_url_credential(std::string userinfo);
// Returns once every line logged before the call is in the output (the file writer has caught up).
void flush();

// `format` is compiled (FMT_COMPILE): formatting a line parses nothing at run time.
template <class Format, class... Args>
void write_formatted(Level level, std::string_view target, const Format& format, Args&&... args) {
    fmt::memory_buffer message;
    fmt::format_to(std::back_inserter(message), format, std::forward<Args>(args)...);
    write(level, target, std::string_view(message.data(), message.size()));
}

}  // namespace tovarlen::logging

namespace tovarlen {
// The target of the lines about requests and their exchanges.
inline constexpr std::string_view kServerTarget = "tovarlen::server";
}  // namespace tovarlen

// The filter is checked before the arguments are evaluated or anything is formatted. `format`
// must be a string literal.
#define TOVARLEN_LOG(level, target, format, ...)                                                            \
    do {                                                                                                    \
        if (::tovarlen::logging::enabled(level, target)) {                                                  \
            ::tovarlen::logging::write_formatted(level, target, FMT_COMPILE(format) __VA_OPT__(, ) __VA_ARGS__); \
        }                                                                                                   \
    } while (false)

#define TOVARLEN_LOG_TRACE(target, ...) TOVARLEN_LOG(::tovarlen::logging::Level::Trace, target, __VA_ARGS__)
#define TOVARLEN_LOG_DEBUG(target, ...) TOVARLEN_LOG(::tovarlen::logging::Level::Debug, target, __VA_ARGS__)
#define TOVARLEN_LOG_INFO(target, ...) TOVARLEN_LOG(::tovarlen::logging::Level::Info, target, __VA_ARGS__)
#define TOVARLEN_LOG_WARN(target, ...) TOVARLEN_LOG(::tovarlen::logging::Level::Warn, target, __VA_ARGS__)
#define TOVARLEN_LOG_ERROR(target, ...) TOVARLEN_LOG(::tovarlen::logging::Level::Error, target, __VA_ARGS__)
