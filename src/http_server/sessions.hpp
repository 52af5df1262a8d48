#pragma once

// The two protocol sessions a connection can be handed to. Kept apart from the listener so that
// Beast and nghttp2 each stay in one translation unit.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "http_server/connection_limits.hpp"
#include "http_server/message.hpp"

namespace tovarlen::http_server {

// `received` holds the bytes already read while the protocol was being told apart.
boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket socket, std::string received,
                                         std::shared_ptr<Service> service, ConnectionLimits limits);
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string received,
                                         std::shared_ptr<Service> service, ConnectionLimits limits);

}  // namespace tovarlen::http_server
