#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "error/expected.hpp"
#include "logging/sink.hpp"
#include "storage/daily_line_file.hpp"

namespace tovarlen::logging {

// "app.log.2025-01-31" for the base "app.log" and a time on that UTC day.
std::string daily_file_name(std::string_view base, TimePoint time);

// The log file of the current UTC day, appended to; a line stamped on a later (or earlier) day
// switches to that day's file. When the file cannot be written (a full disk) its lines are lost
// and counted (see logging/lost_lines.hpp); standard error says so once, and once more when writing works
// again. Used only by the background writer, so it takes no lock.
class DailyFile final : public Sink {
public:
    // Creates (or opens for appending) the file for `now`; the error text names the file and the reason.
    static Expected<std::unique_ptr<DailyFile>, std::string> open(std::string base, TimePoint now);

    bool shows_thread() const noexcept override { return false; }
    void write(std::string_view line, TimePoint time) override;
    void flush() override;
    std::uint64_t lines_lost() const noexcept override { return file_.lost_lines(); }

private:
    explicit DailyFile(std::string base);
    void note_lost_lines();

    storage::DailyLineFile file_;
    std::uint64_t lost_noted_ = 0;
};

}  // namespace tovarlen::logging
