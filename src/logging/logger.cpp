/*
 * Takes a log event through filter, redaction and formatting in the caller's thread. The sink
 * supplies the time and calls back for the line, so the stamp belongs to the sink's ordering and
 * not to this code.
 */
#include "logging/logger.hpp"

#include <optional>

#include "logging/line_format.hpp"
#include "logging/thread_number.hpp"

namespace tovarlen::logging {

Logger::Logger(Filter filter, bool colour, std::unique_ptr<Sink> sink, const Redactor& redactor, Clock clock)
    : filter_(std::move(filter)), colour_(colour), sink_(std::move(sink)), redactor_(redactor), clock_(std::move(clock)) {}

void Logger::write(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level, target)) {
        return;
    }
    // Taken here because the number is the calling thread's; a sink's writer thread would get its
    // own.
    const std::optional<unsigned> thread =
        sink_->shows_thread() ? std::optional<unsigned>(current_thread_number()) : std::nullopt;
    // Redacted before control characters are escaped: an authorization value ends at a line break.
    std::string text(message);
    redactor_.redact(text);
    // The callback borrows the locals, so a sink has to call it before write_stamped returns.
    sink_->write_stamped(clock_, [&](TimePoint now) { return format_line(LineFields{now, level, thread, target, text}, colour_); });
}

}  // namespace tovarlen::logging
