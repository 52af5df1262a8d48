#include "logging/fd_sink.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "logging/lost_lines.hpp"

namespace tovarlen::logging {

FdSink::FdSink(int fd, std::chrono::milliseconds stall_limit)
    : stall_limit_(stall_limit), write_fd_(fd), kind_(Kind::Blocking), owns_write_fd_(false) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISREG(info.st_mode)) {
        return;  // a file takes what is written without keeping the writer waiting
    }
    if (S_ISSOCK(info.st_mode)) {
        kind_ = Kind::Socket;  // send() can be asked not to wait, per call
        return;
    }
    // A pipe or a terminal: O_NONBLOCK on the shared descriptor would reach whoever else holds it
    // (the shell), so a description of our own is opened for the writes.
    const std::string own = "/proc/self/fd/" + std::to_string(fd);
    const int reopened = ::open(own.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (reopened >= 0) {
        write_fd_ = reopened;
        kind_ = Kind::NonBlocking;
        owns_write_fd_ = true;
    }
}

FdSink::~FdSink() {
    flush();
    if (owns_write_fd_) {
        ::close(write_fd_);
    }
}

ssize_t FdSink::write_some(const char* bytes, std::size_t size) const {
    if (kind_ == Kind::Socket) {
        return ::send(write_fd_, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    return ::write(write_fd_, bytes, size);
}

bool FdSink::wait_writable(std::chrono::milliseconds limit) const {
    pollfd writable{write_fd_, POLLOUT, 0};
    for (;;) {
        const int ready = ::poll(&writable, 1, static_cast<int>(limit.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0;
    }
}

void FdSink::lose(std::uint64_t lines) {
    lost_ += lines;
    count_lost_lines(lines);
}

void FdSink::write(std::string_view line, TimePoint) {
    if (closed_) {
        lose(1);
        return;
    }
    if (pending_.size() + line.size() > kMaxPending) {
        flush();
    }
    pending_.append(line);
}

void FdSink::flush() {
    std::size_t done = 0;
    while (!closed_ && done < pending_.size()) {
        const ssize_t n = write_some(pending_.data() + done, pending_.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_writable(stall_limit_)) {
                break;  // stalled: what is left is lost
            }
        } else {
            closed_ = true;  // EPIPE and the like: the output has gone for good
        }
    }
    // A line cut by a stall is finished first next time, so that the output never shows half a
    // line joined to another; the whole lines after it are lost.
    std::size_t kept_end = done;
    if (!closed_ && done > 0 && done < pending_.size() && pending_[done - 1] != '\n') {
        kept_end = pending_.find('\n', done) + 1;
    }
    lose(static_cast<std::uint64_t>(
        std::count(pending_.begin() + static_cast<std::ptrdiff_t>(kept_end), pending_.end(), '\n')));
    std::string kept = pending_.substr(done, kept_end - done);
    if (pending_.capacity() > kMaxPending) {
        std::string().swap(pending_);
    }
    pending_.assign(kept);
}

}  // namespace tovarlen::logging
