#pragma once

#include <string>

#include "logging/utc_time.hpp"

namespace tovarlen::logging {

// Where finished lines go: standard output, or the daily file behind its background writer.
class Sink {
public:
    virtual ~Sink() = default;

    // Whether lines for this output carry the emitting thread (standard output does, files do not).
    virtual bool shows_thread() const noexcept = 0;
    // `line` ends with its newline; `time` is the event's time, which decides the daily file.
    virtual void write(std::string line, TimePoint time) = 0;
    // Returns once every line written before the call has reached the operating system.
    virtual void flush() = 0;
};

}  // namespace tovarlen::logging
