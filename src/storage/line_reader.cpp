/*
 * Reads a regular file through a 64 KiB buffer and hands each complete line to a callback. The
 * path is opened first and the open descriptor checked afterwards, so the check is about the very
 * file that is read. A line that spans several reads is put together in one string, which never
 * grows past the caller's bound; a longer line is counted and dropped up to its newline.
 */
#include "storage/line_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovarlen::storage {
namespace {

constexpr std::size_t kReadBytes = 64 * 1024;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

}  // namespace

Expected<LinesRead, std::string> read_lines(const std::string& path, std::size_t max_line_bytes,
                                            const std::function<void(std::string_view line)>& on_line) {
    // Non-blocking, so that opening a FIFO returns at once instead of waiting for a writer.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        return Unexpected{path + ": " + (errno == ELOOP ? "a symbolic link, not read" : std::strerror(errno))};
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return Unexpected{path + ": " + std::strerror(errno)};
    }
    if (!S_ISREG(status.st_mode)) {
        return Unexpected{path + ": not a regular file, not read"};
    }
    LinesRead read;
    std::string line;
    bool skipping = false;  // inside a line past the bound
    char buffer[kReadBytes];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return Unexpected{path + ": " + std::strerror(errno)};
        }
        if (got == 0) {
            break;
        }
        std::string_view rest(buffer, static_cast<std::size_t>(got));
        while (!rest.empty()) {
            const std::size_t newline = rest.find('\n');
            const std::string_view piece = rest.substr(0, newline);
            // Tested before the append, so `line` never holds more than the bound. With a bound of
            // 10, 8 bytes held and a piece of 3 make 11 and the whole line is dropped; exactly 10
            // bytes still pass.
            if (!skipping && line.size() + piece.size() > max_line_bytes) {
                skipping = true;
                ++read.long_lines;
                line.clear();
            }
            if (!skipping) {
                line.append(piece);
            }
            if (newline == std::string_view::npos) {
                break;
            }
            if (!skipping) {
                // The view is good only during the call: `line` is cleared and used again right
                // after.
                on_line(line);
            }
            line.clear();
            skipping = false;
            rest.remove_prefix(newline + 1);
        }
    }
    read.unended_last_line = !line.empty();
    return read;
}

}  // namespace tovarlen::storage
