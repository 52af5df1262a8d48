#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "error/expected.hpp"
#include "http_server/connection_limits.hpp"
#include "http_server/connection_set.hpp"
#include "http_server/message.hpp"

namespace tovarlen::http_server {

class ListenerImpl;

// Where an accepted connection is served: a worker's io_context, the service running there, and
// the set of the connections it serves.
struct ServingWorker {
    boost::asio::io_context& io;
    std::shared_ptr<Service> service;
    ConnectionSet& connections;
};

// Accepts connections and hands each to the next worker in turn, which serves it with HTTP/1.1,
// or with HTTP/2 when it opens with the HTTP/2 connection preface (cleartext, prior knowledge).
class Listener {
public:
    // The socket is served by `io`, the io_context of the worker that accepts.
    static Expected<Listener, boost::system::error_code> open(boost::asio::io_context& io, const std::string& ip,
                                                              std::uint16_t port);
    ~Listener();
    Listener(Listener&&) noexcept;

    std::uint16_t port() const;
    // Accepts until the io_context stops or stop_accepting is called; errors of single connections
    // never end it.
    void start(std::vector<ServingWorker> workers, ConnectionLimits limits);
    // Closes the listening socket: connections not yet accepted are refused. From any thread.
    void stop_accepting();

private:
    explicit Listener(std::unique_ptr<ListenerImpl> impl);
    std::unique_ptr<ListenerImpl> impl_;
};

}  // namespace tovarlen::http_server
