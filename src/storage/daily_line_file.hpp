#pragma once

// Whole lines appended to one file per UTC day, for a single writer thread. A line is either
// written whole or not at all: a write cut short (a full disk) is taken back, and a file found
// ending inside a line (a crash, another writer) gets a newline before the next one. When writing
// fails the lines are counted as lost and the file is opened again before each later write, so that
// writing resumes as soon as the file can take lines again; a file moved, removed or replaced under
// its name is followed to the new one. The owner hears once of each failure and once of each
// recovery.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error/expected.hpp"

namespace tovarlen::storage {

using TimePoint = std::chrono::system_clock::time_point;

// How a day's file is made and what may stand in its place.
struct DailyFileRules {
    mode_t mode = 0644;  // of a new file, whatever the umask
    // Only a regular file this user owns is written: the name is never followed as a symbolic
    // link, and a FIFO, a device or another user's file in its place is refused (its lines lost,
    // as with any failure). Otherwise whatever the name leads to is written (a pipe to a log
    // reader, say).
    bool own_regular_file_only = false;
    // The folder that holds the file, made again (0700) whenever it has gone, with on_folder_made
    // told each time.
    std::optional<std::string> folder;
    std::function<void(const std::string& folder)> on_folder_made;
};

class DailyLineFile {
public:
    using NameOfDay = std::function<std::string(std::chrono::sys_days day)>;
    // Called when writing starts to fail (with the reason) and when it works again (with no
    // reason), with the file's name and the lines lost so far.
    using OnHealth = std::function<void(const std::string& file, const std::optional<std::string>& failure,
                                        std::uint64_t lost_lines)>;

    // Lines waiting in memory before they are written.
    static constexpr std::size_t kMaxPending = 64 * 1024;

    DailyLineFile(NameOfDay name_of_day, OnHealth on_health, DailyFileRules rules = {});
    // Writes what is pending.
    ~DailyLineFile();
    DailyLineFile(const DailyLineFile&) = delete;
    DailyLineFile& operator=(const DailyLineFile&) = delete;

    // Opens (or creates) the file of `now`'s day; the error names the file and the reason.
    Expected<std::monostate, std::string> open(TimePoint now);
    // `lines`, `line_count` of them, each ending with its newline; `time` decides the day's file.
    void append(std::string_view lines, TimePoint time, std::uint64_t line_count = 1);
    // Writes what is pending.
    void flush();

    std::uint64_t lost_lines() const noexcept { return lost_lines_; }

private:
    // Opens the file by its name under the rules; the reason when it cannot be written.
    std::optional<std::string> reopen();
    // Whether the file's name leads to `open`, the open file's status.
    bool is_named_file(const struct stat& open) const;
    void fail(const std::string& reason);

    NameOfDay name_of_day_;
    OnHealth on_health_;
    DailyFileRules rules_;
    std::chrono::sys_days day_{};
    std::string name_;
    int fd_ = -1;
    std::string pending_;
    std::uint64_t pending_lines_ = 0;
    bool ends_inside_line_ = false;  // the open file's last byte is no newline
    bool failing_ = false;
    std::uint64_t lost_lines_ = 0;
};

}  // namespace tovarlen::storage
