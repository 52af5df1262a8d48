#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "text/utc_time.hpp"

namespace tovarlen::logging {

// What a batch flush achieved: whether all went out, and how many lines had to be dropped since
// the last complete flush because the output was not taking them.
struct BatchFlush {
    bool complete = true;
    std::uint64_t dropped = 0;
};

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

    // Outputs that a worker must never wait for keep each such thread's lines in a bounded batch
    // of its own, written together and without blocking; `schedule_flush` is called with the first
    // line of each batch and must make the thread call flush_batch() soon. Others ignore it.
    virtual void batch_this_thread(std::function<void()> /*schedule_flush*/) {}
    virtual BatchFlush flush_batch() { return {}; }
};

}  // namespace tovarlen::logging
