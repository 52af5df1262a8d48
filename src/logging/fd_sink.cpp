#include "logging/fd_sink.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "logging/lost_lines.hpp"

namespace tovarlen::logging {
namespace {

// One thread's lines waiting for the next batch write.
struct Batch {
    const FdSink* sink = nullptr;
    std::string pending;
    std::uint64_t dropped = 0;
    bool closed = false;  // the reader went away: nothing more is written
    std::function<void()> schedule_flush;
};

thread_local std::unique_ptr<Batch> this_thread_batch;

Batch* batch_of(const FdSink* sink) {
    Batch* batch = this_thread_batch.get();
    return batch != nullptr && batch->sink == sink ? batch : nullptr;
}

}  // namespace

FdSink::FdSink(int fd) : fd_(fd), batch_fd_(fd), batch_kind_(Kind::Blocking), owns_batch_fd_(false) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISREG(info.st_mode)) {
        return;  // a file takes what is written without keeping the writer waiting
    }
    if (S_ISSOCK(info.st_mode)) {
        batch_kind_ = Kind::Socket;  // send() can be asked not to wait, per call
        return;
    }
    // A pipe or a terminal: O_NONBLOCK on the shared descriptor would reach whoever else holds it
    // (the shell), so a description of our own is opened for the batches.
    const std::string own = "/proc/self/fd/" + std::to_string(fd);
    const int reopened = ::open(own.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (reopened >= 0) {
        batch_fd_ = reopened;
        batch_kind_ = Kind::NonBlocking;
        owns_batch_fd_ = true;
    }
}

FdSink::~FdSink() {
    if (owns_batch_fd_) {
        ::close(batch_fd_);
    }
}

ssize_t FdSink::write_some(const char* bytes, std::size_t size) const {
    if (batch_kind_ == Kind::Socket) {
        return ::send(batch_fd_, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    return ::write(batch_fd_, bytes, size);
}

void FdSink::write(std::string line, TimePoint) {
    if (Batch* batch = batch_of(this)) {
        if (batch->closed) {
            return;
        }
        if (batch->pending.size() + line.size() > kBatchCapacity) {
            ++batch->dropped;
            count_lost_lines(1);
            return;
        }
        const bool first = batch->pending.empty();
        batch->pending += line;
        if (first) {
            batch->schedule_flush();
        }
        return;
    }
    std::lock_guard lock(mutex_);
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // a closed or full output loses the line; logging must not stop the server
        }
        done += static_cast<std::size_t>(n);
    }
}

void FdSink::flush() {
    flush_batch();
}

void FdSink::batch_this_thread(std::function<void()> schedule_flush) {
    this_thread_batch = std::make_unique<Batch>(Batch{this, {}, 0, false, std::move(schedule_flush)});
}

BatchFlush FdSink::flush_batch() {
    Batch* batch = batch_of(this);
    if (batch == nullptr || batch->closed) {
        return {};
    }
    std::size_t done = 0;
    while (done < batch->pending.size()) {
        const ssize_t n = write_some(batch->pending.data() + done, batch->pending.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            batch->pending.erase(0, done);
            return {false, 0};
        } else {
            batch->closed = true;  // EPIPE and the like: standard output has gone for good
            std::string().swap(batch->pending);
            return {};
        }
    }
    if (batch->pending.capacity() > kKeptBatchCapacity) {
        std::string().swap(batch->pending);
    } else {
        batch->pending.clear();
    }
    return {true, std::exchange(batch->dropped, 0)};
}

}  // namespace tovarlen::logging
