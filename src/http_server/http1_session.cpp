/*
 * Runs one HTTP/1.1 connection to its end, on a session that lives in this coroutine's frame.
 */
#include "http_server/http1_session.hpp"

#include "http_server/sessions.hpp"
#include "http_server/tcp_connection.hpp"

namespace tovarlen::http_server {

boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket socket, std::string received,
                                         std::shared_ptr<Service> service, ConnectionLimits limits,
                                         std::shared_ptr<boost::asio::cancellation_signal> client_gone,
                                         ConnectionSet::Entry& entry) {
    http1::Session<TcpConnection> session(TcpConnection(std::move(socket)), std::move(received), std::move(service),
                                          limits, std::move(client_gone));
    // Set before run(), so that a stop can reach even the first wait for input; both lambdas refer
    // to a local and must not be called once this coroutine has ended.
    entry.set({[&session] { session.stop_taking_requests(); }, [&session] { session.cut(); }});
    co_await session.run();
}

}  // namespace tovarlen::http_server
