#pragma once

// The two protocol sessions a connection can be handed to. Kept apart from the listener so that
// Beast and nghttp2 each stay in one translation unit.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "http_server/connection_limits.hpp"
#include "http_server/connection_set.hpp"
#include "http_server/message.hpp"

namespace tovarlen::http_server {

// `received` holds the bytes already read while the protocol was being told apart.
// `client_gone` is the cancellation signal of the calling coroutine, emitted when the client hangs
// up while an answer is prepared or streamed. `entry` is the connection's place among its worker's
// connections: the session answers it for as long as it runs.
boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket socket, std::string received,
                                         std::shared_ptr<Service> service, ConnectionLimits limits,
                                         std::shared_ptr<boost::asio::cancellation_signal> client_gone,
                                         ConnectionSet::Entry& entry);
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string received,
                                         std::shared_ptr<Service> service, ConnectionLimits limits,
                                         ConnectionSet::Entry& entry);

}  // namespace tovarlen::http_server
