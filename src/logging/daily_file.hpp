#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "error/expected.hpp"
#include "logging/sink.hpp"

namespace tovarlen::logging {

// "app.log.2025-01-31" for the base "app.log" and a time on that UTC day.
std::string daily_file_name(std::string_view base, TimePoint time);

// The log file of the current UTC day, appended to; a line stamped on a later (or earlier) day
// switches to that day's file. Used only by the background writer, so it takes no lock.
class DailyFile final : public Sink {
public:
    // Creates (or opens for appending) the file for `now`; the error text names the file and the reason.
    static Expected<std::unique_ptr<DailyFile>, std::string> open(std::string base, TimePoint now);

    bool shows_thread() const noexcept override { return false; }
    void write(std::string line, TimePoint time) override;
    void flush() override;

private:
    struct Closer {
        void operator()(std::FILE* file) const noexcept { std::fclose(file); }
    };
    using File = std::unique_ptr<std::FILE, Closer>;

    DailyFile(std::string base, std::chrono::sys_days day, File file)
        : base_(std::move(base)), day_(day), file_(std::move(file)) {}

    std::string base_;
    std::chrono::sys_days day_;
    File file_;
};

}  // namespace tovarlen::logging
