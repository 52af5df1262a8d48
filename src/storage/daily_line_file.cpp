#include "storage/daily_line_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "storage/private_folder.hpp"

namespace tovarlen::storage {
namespace {

std::chrono::sys_days day_of(TimePoint time) {
    return std::chrono::floor<std::chrono::days>(time);
}

}  // namespace

DailyLineFile::DailyLineFile(NameOfDay name_of_day, OnHealth on_health, DailyFileRules rules)
    : name_of_day_(std::move(name_of_day)), on_health_(std::move(on_health)), rules_(std::move(rules)) {}

DailyLineFile::~DailyLineFile() {
    flush();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Expected<std::monostate, std::string> DailyLineFile::open(TimePoint now) {
    day_ = day_of(now);
    name_ = name_of_day_(day_);
    if (auto failure = reopen()) {
        return Unexpected{"cannot open " + name_ + ": " + *failure};
    }
    return std::monostate{};
}

std::optional<std::string> DailyLineFile::reopen() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    // Read as well, to see whether the file ends inside a line. Under the strict rule, not blocking:
    // a FIFO in the file's place fails or is refused below instead of waiting for a reader.
    const int flags = rules_.own_regular_file_only ? O_RDWR | O_NOFOLLOW | O_NONBLOCK : O_WRONLY;
    const auto open_file = [&] { return ::open(name_.c_str(), flags | O_APPEND | O_CREAT | O_CLOEXEC, rules_.mode); };
    fd_ = open_file();
    if (fd_ < 0 && errno == ENOENT && rules_.folder) {
        if (auto made = make_private_folder(*rules_.folder); !made) {
            return made.error();
        }
        if (rules_.on_folder_made) {
            rules_.on_folder_made(*rules_.folder);
        }
        fd_ = open_file();
    }
    if (fd_ < 0) {
        return errno == ELOOP ? "a symbolic link stands in its place" : std::strerror(errno);
    }
    struct stat status {};
    const bool regular = ::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode);
    if (rules_.own_regular_file_only && (!regular || status.st_uid != ::geteuid())) {
        ::close(fd_);
        fd_ = -1;
        return regular ? "owned by another user" : "not a regular file";
    }
    char last = '\n';
    ends_inside_line_ = regular && status.st_size > 0 && ::pread(fd_, &last, 1, status.st_size - 1) == 1 &&
                        last != '\n';
    return std::nullopt;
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
        if (auto failure = reopen()) {
            fail(*failure);
            return;
        }
        if (::fstat(fd_, &before) != 0) {
            before = {};
        }
    }
    if (ends_inside_line_) {
        pending_.insert(pending_.begin(), '\n');  // taken back with the lines if they fail
        ends_inside_line_ = false;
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
