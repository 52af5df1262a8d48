/*
 * Runs one HTTP/2 connection: input is read here until it ends, while the session's own coroutines
 * write and enforce time limits.
 */
#include "http_server/http2_session.hpp"

#include "http_server/sessions.hpp"
#include "http_server/tcp_connection.hpp"

namespace tovarlen::http_server {

boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string received,
                                         std::shared_ptr<Service> service, ConnectionLimits limits,
                                         ConnectionSet::Entry& entry) {
    // Must be owned by a shared_ptr, since run() calls shared_from_this().
    auto session = std::make_shared<http2::Session<TcpConnection>>(TcpConnection(std::move(socket)), std::move(service),
                                                                  limits);
    // Plain references: they do not keep the session alive for a later call.
    entry.set({[&session = *session] { session.stop_taking_requests(); }, [&session = *session] { session.cut(); }});
    co_await session->run(std::move(received));
}

}  // namespace tovarlen::http_server
