#include "logging/daily_file.hpp"

#include <cerrno>
#include <cstring>

namespace tovarlen::logging {
namespace {

std::chrono::sys_days day_of(TimePoint time) {
    return std::chrono::floor<std::chrono::days>(time);
}

}  // namespace

std::string daily_file_name(std::string_view base, TimePoint time) {
    std::string name(base);
    name += '.';
    name += utc_date(time);
    return name;
}

Expected<std::unique_ptr<DailyFile>, std::string> DailyFile::open(std::string base, TimePoint now) {
    const std::string name = daily_file_name(base, now);
    File file(std::fopen(name.c_str(), "a"));
    if (!file) {
        return Unexpected{"cannot open " + name + ": " + std::strerror(errno)};
    }
    return std::unique_ptr<DailyFile>(new DailyFile(std::move(base), day_of(now), std::move(file)));
}

void DailyFile::write(std::string line, TimePoint time) {
    const auto day = day_of(time);
    if (day != day_) {
        // If the new day's file cannot be opened the old one keeps the lines; the next day tries again.
        day_ = day;
        if (File next{std::fopen(daily_file_name(base_, time).c_str(), "a")}) {
            file_ = std::move(next);
        }
    }
    std::fwrite(line.data(), 1, line.size(), file_.get());
}

void DailyFile::flush() {
    std::fflush(file_.get());
}

}  // namespace tovarlen::logging
