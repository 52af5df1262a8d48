#include "http_server/sessions.hpp"

namespace tovarlen::http_server {

boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string, std::shared_ptr<Service>) {
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return;
}

}  // namespace tovarlen::http_server
