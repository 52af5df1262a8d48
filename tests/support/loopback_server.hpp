#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http_client/header.hpp"

namespace tovarlen::http_client::testing {

struct ReceivedRequest {
    std::string method;
    std::string target;
    Headers headers;
    std::string body;

    // The first header of that name, any case.
    std::optional<std::string> header(std::string_view name) const;
};

// One accepted connection, seen from the server's side, with blocking calls.
class ServerConnection {
public:
    explicit ServerConnection(int fd) : fd_(fd) {}

    int native_handle() const noexcept { return fd_; }

    // The next request, or no value when the peer closed or the connection failed.
    std::optional<ReceivedRequest> read_request();
    bool write(std::string_view bytes);
    // Makes the close at the handler's return a TCP reset instead of an orderly close.
    void reset();
    // Waits until the peer closes its side; false if it has not within `limit`.
    bool wait_peer_closed(std::chrono::milliseconds limit);

private:
    int fd_;
    std::string buffered_;
};

// A tiny HTTP/1.1 server on 127.0.0.1 and a free port. Every connection runs the handler on a thread
// of its own; the destructor shuts all connections down and joins them.
class LoopbackServer {
public:
    using Handler = std::function<void(ServerConnection&)>;

    explicit LoopbackServer(Handler handler);
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    ~LoopbackServer();

    std::uint16_t port() const noexcept { return port_; }
    std::string url(std::string_view path) const;
    int connections_accepted() const noexcept { return accepted_.load(); }

private:
    void accept_loop();
    void serve(int fd);

    Handler handler_;
    int listen_fd_;
    std::uint16_t port_;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<int> open_fds_;
    std::list<std::thread> workers_;
    std::thread acceptor_;
};

// An answer with a Content-Length.
std::string http_answer(int status, const Headers& headers, std::string_view body);
// Serves requests on a connection until it closes, answering each with `answer`.
LoopbackServer::Handler answer_each(std::function<std::string(const ReceivedRequest&)> answer);
// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port();

}  // namespace tovarlen::http_client::testing
