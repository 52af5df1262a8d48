#pragma once

// Plain TCP from a test: bytes no HTTP client would send, and a port held busy on purpose.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovarlen::e2e {

// A connection to 127.0.0.1:port; every wait is bounded so a silent peer cannot hang a test.
class RawConnection {
public:
    // `receive_buffer`: the socket's receive buffer in bytes, set before it connects (the kernel
    // doubles it), which bounds what the peer can send ahead of the reads.
    explicit RawConnection(std::uint16_t port, std::optional<int> receive_buffer = std::nullopt);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // Sends all of `bytes`; false when the peer stopped taking them (closed, reset or stalled).
    bool send(std::string_view bytes, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Ends our sending side; the peer reads end of stream.
    void close_write();
    // Reads until what was received holds `text`; false when the peer closed or `limit` passed first.
    bool read_until(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Reads until `done` holds for what was received; false when the peer closed or `limit` passed first.
    bool read_until(const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Reads until the peer ends the connection (end of stream or reset); false when `limit` passed first.
    bool read_until_closed(std::chrono::milliseconds limit = std::chrono::seconds(10));

    const std::string& received() const noexcept { return received_; }
    bool closed() const noexcept { return closed_; }

private:
    // One bounded read into received_; false when nothing more can come (closed) or time ran out.
    bool read_some(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string received_;
    bool closed_ = false;
};

// A listening socket on a free port of 127.0.0.1, held for the object's life.
class BusyPort {
public:
    BusyPort();
    ~BusyPort();
    BusyPort(const BusyPort&) = delete;
    BusyPort& operator=(const BusyPort&) = delete;

    std::uint16_t port() const noexcept { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// One HTTP/1.1 response cut out of raw bytes.
struct RawResponse {
    int status = 0;
    std::string head;  // status line and header lines, without the blank line
    std::string body;
};

// The complete responses at the start of `bytes`, in order; bodies are framed by Content-Length
// (none means empty, as for 1xx answers).
std::vector<RawResponse> split_responses(std::string_view bytes);

}  // namespace tovarlen::e2e
