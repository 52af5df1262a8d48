#include "e2e/raw_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace tovarlen::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Port and address are stored in network byte order. Port 0 lets bind choose a free one, as
// BusyPort does.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int millis_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Never negative, because poll takes a negative timeout as no limit; 0 makes it look once and
    // return.
    return static_cast<int>(std::max<long long>(left, 0));
}

// Waits for `events` on `fd`; false when the deadline passed first.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, millis_until(deadline));
        // poll also reports errors and hang-ups that were not asked for, so true means the next
        // send or recv will tell, not that it will succeed.
        if (ready > 0) {
            return true;
        }
        // An interrupted poll is repeated with the time that is left; a timeout or another error
        // ends the wait.
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

std::string lower(std::string_view text) {
    std::string result(text);
    // tolower is undefined for negative values, which a plain char above 127 can be, hence the
    // unsigned parameter.
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

}  // namespace

RawConnection::RawConnection(std::uint16_t port, std::optional<int> receive_buffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ >= 0 && receive_buffer) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof *receive_buffer);
    }
    const sockaddr_in address = loopback(port);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The destructor does not run when the constructor throws, so the socket is closed here.
        if (fd_ >= 0) {
            ::close(fd_);
        }
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
    // Non-blocking from here on: every wait goes through poll with a deadline.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

RawConnection::~RawConnection() {
    ::close(fd_);
}

bool RawConnection::send(std::string_view bytes, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the test program.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            // The kernel may take a part: with 4000 of 10000 bytes sent, the next round offers the
            // remaining 6000.
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!wait_for(fd_, POLLOUT, deadline)) {
                return false;
            }
            continue;
        }
        return false;
    }
    return true;
}

// Receiving still works afterwards, so the answer can be read.
void RawConnection::close_write() {
    ::shutdown(fd_, SHUT_WR);
}

// True means "try again", not that bytes arrived: a read that was interrupted or found nothing
// returns true as well, and the deadline bounds the repeats.
bool RawConnection::read_some(Clock::time_point deadline) {
    if (closed_ || !wait_for(fd_, POLLIN, deadline)) {
        return false;
    }
    char chunk[16384];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got > 0) {
        received_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return true;
    }
    closed_ = true;  // end of stream, or reset
    return false;
}

bool RawConnection::read_until(std::string_view text, std::chrono::milliseconds limit) {
    return read_until([text](const std::string& received) { return received.find(text) != std::string::npos; }, limit);
}

bool RawConnection::read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // Tested before the first read, and on everything received since the connection was opened, so
    // bytes an earlier call read count too.
    while (!done(received_)) {
        if (!read_some(deadline)) {
            return done(received_);
        }
    }
    return true;
}

bool RawConnection::read_until_closed(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (read_some(deadline)) {
    }
    // Tells the two reasons for stopping apart: closed_ is set at the peer's end and stays false
    // on a timeout.
    return closed_;
}

BusyPort::BusyPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    // The order matters: bind with port 0 picks the port, listen opens it, and getsockname reads
    // back the number. Connections are never accepted, but the kernel still completes them up to
    // the backlog.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        throw std::runtime_error("cannot hold a listening port");
    }
    port_ = ntohs(address.sin_port);
}

BusyPort::~BusyPort() {
    ::close(fd_);
}

// Each round takes one response off the front. For a 100 without a length followed by a 200 with
// "Content-Length: 2" and "{}", the result is a 100 with an empty body and a 200 with the body
// "{}".
std::vector<RawResponse> split_responses(std::string_view bytes) {
    std::vector<RawResponse> responses;
    for (;;) {
        const std::size_t end_of_head = bytes.find("\r\n\r\n");
        // Covers empty input, a head that is still incomplete, and bytes that do not start a
        // response, such as those left over when a body is longer than its stated length.
        if (end_of_head == std::string_view::npos || !bytes.starts_with("HTTP/1.")) {
            return responses;
        }
        RawResponse response;
        response.head = std::string(bytes.substr(0, end_of_head));
        const std::size_t space = response.head.find(' ');
        // In "HTTP/1.1 200 OK" the first space is at index 8, so the number is read from index 9.
        response.status = space == std::string::npos ? 0 : std::atoi(response.head.c_str() + space + 1);
        std::size_t length = 0;
        const std::string head = lower(response.head);
        // The leading line break ties the match to the start of a header line, so
        // "X-Content-Length:" is not taken for it. The searched text is 17 characters long, and
        // strtoull skips the space after it.
        if (const std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
            length = static_cast<std::size_t>(std::strtoull(head.c_str() + at + 17, nullptr, 10));
        }
        bytes.remove_prefix(end_of_head + 4);
        // A body cut short drops its response; the complete ones before it are still returned.
        if (bytes.size() < length) {
            return responses;
        }
        response.body = std::string(bytes.substr(0, length));
        bytes.remove_prefix(length);
        responses.push_back(std::move(response));
    }
}

}  // namespace tovarlen::e2e
