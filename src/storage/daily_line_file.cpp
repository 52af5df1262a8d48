#include "storage/daily_line_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tovarlen::storage {
namespace {

std::chrono::sys_days day_of(TimePoint time) {
    return std::chrono::floor<std::chrono::days>(time);
}

}  // namespace

DailyLineFile::DailyLineFile(NameOfDay name_of_day, OnHealth on_health)
    : name_of_day_(std::move(name_of_day)), on_health_(std::move(on_health)) {}

DailyLineFile::~DailyLineFile() {
    flush();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Expected<std::monostate, std::string> DailyLineFile::open(TimePoint now) {
    day_ = day_of(now);
    name_ = name_of_day_(day_);
    if (!reopen()) {
        return Unexpected{"cannot open " + name_ + ": " + std::strerror(errno)};
    }
    return std::monostate{};
}

bool DailyLineFile::reopen() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = ::open(name_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    return fd_ >= 0;
}

void DailyLineFile::append(std::string_view lines, TimePoint time, std::uint64_t line_count) {
    const auto day = day_of(time);
    if (day != day_) {
        flush();
        day_ = day;
        name_ = name_of_day_(day_);
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    pending_.append(lines);
    pending_lines_ += line_count;
    if (pending_.size() >= kMaxPending) {
        flush();
    }
}

void DailyLineFile::flush() {
    if (pending_.empty()) {
        return;
    }
    // After a failure, on a new day, and when the name no longer leads to the open file (moved,
    // removed or replaced), the file is opened again by its name: writing to the old one would
    // lose the lines where nobody looks, and the disk may have room again.
    struct stat before {};
    const bool open_and_named = fd_ >= 0 && !failing_ && ::fstat(fd_, &before) == 0 && is_named_file(before);
    if (!open_and_named) {
        if (!reopen()) {
            fail(std::strerror(errno));
            return;
        }
        if (::fstat(fd_, &before) != 0) {
            before = {};
        }
    }
    const bool regular = S_ISREG(before.st_mode);
    std::size_t written = 0;
    while (written < pending_.size()) {
        const ssize_t n = ::write(fd_, pending_.data() + written, pending_.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const std::string reason = n < 0 ? std::strerror(errno) : "nothing was written";
            if (regular && written > 0) {
                // No half line stays behind: what was written of this batch is taken back.
                [[maybe_unused]] const int truncated = ::ftruncate(fd_, before.st_size);
            }
            fail(reason);
            return;
        }
        written += static_cast<std::size_t>(n);
    }
    pending_.clear();
    pending_lines_ = 0;
    if (failing_) {
        failing_ = false;
        on_health_(name_, std::nullopt, lost_lines_);
    }
}

bool DailyLineFile::is_named_file(const struct stat& open) const {
    struct stat named {};
    return ::stat(name_.c_str(), &named) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

void DailyLineFile::fail(const std::string& reason) {
    lost_lines_ += pending_lines_;
    pending_.clear();
    pending_lines_ = 0;
    if (!failing_) {
        failing_ = true;
        on_health_(name_, reason, lost_lines_);
    }
}

}  // namespace tovarlen::storage
