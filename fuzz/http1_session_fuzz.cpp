// Bytes as a client would send them, into an HTTP/1.1 session over memory: whatever they are, the
// session ends without a fault and without waiting for ever.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string_view>

#include "support/fake_service.hpp"
#include "http_server/http1_session.hpp"
#include "support/memory_connection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tovarlen;
    boost::asio::io_context io;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto client_gone = std::make_shared<boost::asio::cancellation_signal>();
    auto session = std::make_shared<http_server::http1::Session<testing::MemoryConnection>>(
        testing::MemoryConnection(io, input), std::string(), std::make_shared<testing::FakeService>(),
        http_server::ConnectionLimits{}, client_gone);
    boost::asio::co_spawn(io, [session]() { return session->run(); },
                          boost::asio::bind_cancellation_slot(client_gone->slot(), boost::asio::detached));
    io.run();
    return 0;
}
