#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "text/utc_time.hpp"

namespace tovarlen::logging {

using Clock = std::function<TimePoint()>;

// Where finished lines go: standard output or the daily file, behind the process's one writer
// thread (OrderedSink), which hands them over in time order.
class Sink {
public:
    virtual ~Sink() = default;

    // Whether lines for this output carry the emitting thread (standard output does, files do not).
    virtual bool shows_thread() const noexcept = 0;
    // `line` ends with its newline; `time` is the event's time, which decides the daily file.
    virtual void write(std::string_view line, TimePoint time) = 0;
    // Returns once every line written before the call has reached the operating system.
    virtual void flush() = 0;
    // Lines written to it that never reached the output, since it was made.
    virtual std::uint64_t lines_lost() const noexcept { return 0; }

    // Stamps an event with `clock` and writes the line `line_at` makes of it. An output that keeps
    // lines in time order takes the stamp and the line together.
    virtual void write_stamped(const Clock& clock, const std::function<std::string(TimePoint)>& line_at) {
        const TimePoint now = clock();
        write(line_at(now), now);
    }
};

}  // namespace tovarlen::logging
