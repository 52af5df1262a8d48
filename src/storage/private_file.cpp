/*
 * Writes a whole text to a path in one of two ways. Keep creates the path itself and fails when
 * something is already there; Replace fills a temporary file beside it and renames that over the
 * path. Both flush the data to the disk before they report success, and after a failed write both
 * remove the file they made.
 */
#include "storage/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "error/io_error.hpp"

namespace tovarlen::storage {
namespace {

std::string failure(const std::string& path, int error) {
    return "cannot write " + path + ": " + IoError::from_errno(error).display();
}

// Writes all of `text` and flushes it to the disk; the errno of a failure, else 0.
int write_all(int fd, std::string_view text) {
    // One write may take only part of the bytes, so each round goes on from where the last one
    // stopped.
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

Expected<std::monostate, WriteFailure> write_private_file(const std::string& path, std::string_view text,
                                                          Existing existing) {
    if (existing == Existing::Keep) {
        // O_EXCL makes the check and the creation one step, so two callers cannot both create the
        // file. A symbolic link at the path counts as taken, even one that leads nowhere.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int error = errno;
            return Unexpected{WriteFailure{error == EEXIST, failure(path, error)}};
        }
        const int error = write_all(fd, text);
        ::close(fd);
        if (error != 0) {
            ::unlink(path.c_str());
            return Unexpected{WriteFailure{false, failure(path, error)}};
        }
        return std::monostate{};
    }
    // In the same folder as the target, because a rename cannot cross file systems.
    std::string temporary = path + ".XXXXXX";
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // 0600
    if (fd < 0) {
        return Unexpected{WriteFailure{false, failure(path, errno)}};
    }
    temporary = name.data();
    int error = write_all(fd, text);
    ::close(fd);
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temporary.c_str());
        return Unexpected{WriteFailure{false, failure(path, error)}};
    }
    return std::monostate{};
}

}  // namespace tovarlen::storage
