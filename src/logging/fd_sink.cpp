#include "logging/fd_sink.hpp"

#include <cerrno>

#include <unistd.h>

namespace tovarlen::logging {

void FdSink::write(std::string line, TimePoint) {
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

}  // namespace tovarlen::logging
