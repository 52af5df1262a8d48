/*
 * Writes log lines to one file per UTC day and reports trouble with it. The storage file picks the
 * day's file, calling back for its name and to announce a failure or a recovery. After each append
 * or flush, newly lost lines are passed on to count_lost_lines.
 */
#include "logging/daily_file.hpp"

#include <unistd.h>

#include "logging/lost_lines.hpp"

namespace tovarlen::logging {
namespace {

// One line on standard error, written at once so that it never mixes with another.
void tell_standard_error(const std::string& text) {
    const std::string line = "tovarlen: " + text + "\n";
    // A failed write here is ignored, since there is no further place to report it.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

std::string daily_file_name(std::string_view base, TimePoint time) {
    std::string name(base);
    name += '.';
    name += utc_date(time);
    return name;
}

DailyFile::DailyFile(std::string base)
    : file_([base = std::move(base)](std::chrono::sys_days day) { return daily_file_name(base, day); },
            [](const std::string& file, const std::optional<std::string>& failure, std::uint64_t lost) {
                if (failure) {
                    tell_standard_error("cannot write the log file " + file + " (" + *failure +
                                        "): its lines are lost until it can be written again");
                } else {
                    tell_standard_error("the log file " + file + " is written again; " + std::to_string(lost) +
                                        " lines were lost in all");
                }
            }) {}

Expected<std::unique_ptr<DailyFile>, std::string> DailyFile::open(std::string base, TimePoint now) {
    // The constructor is private, so std::make_unique cannot reach it.
    std::unique_ptr<DailyFile> daily(new DailyFile(std::move(base)));
    if (auto opened = daily->file_.open(now); !opened) {
        return Unexpected{std::move(opened).error()};
    }
    return daily;
}

void DailyFile::write(std::string_view line, TimePoint time) {
    file_.append(line, time);  // may write what is pending
    note_lost_lines();
}

void DailyFile::flush() {
    file_.flush();
    note_lost_lines();
}

void DailyFile::note_lost_lines() {
    // lost_lines() is a running total, so only its growth is passed on: a total going from 5 to 8
    // counts 3.
    count_lost_lines(file_.lost_lines() - lost_noted_);
    lost_noted_ = file_.lost_lines();
}

}  // namespace tovarlen::logging
