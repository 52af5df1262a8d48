#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "logging/filter.hpp"
#include "logging/level.hpp"
#include "logging/redactor.hpp"
#include "logging/sink.hpp"

namespace tovarlen::logging {

// Filter, line format, redaction and output put together. The process has one (see log.hpp);
// tests build their own around a sink they can read.
class Logger {
public:
    Logger(Filter filter, bool colour, std::unique_ptr<Sink> sink, const Redactor& redactor, Clock clock);

    bool enabled(Level level, std::string_view target) const noexcept { return filter_.enabled(level, target); }
    // Writes one event that passes the filter; others are dropped.
    void write(Level level, std::string_view target, std::string_view message);
    void flush() { sink_->flush(); }

private:
    Filter filter_;
    bool colour_;
    std::unique_ptr<Sink> sink_;
    const Redactor& redactor_;
    Clock clock_;
};

}  // namespace tovarlen::logging
