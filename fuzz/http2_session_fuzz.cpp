// Frames as a client would send them after the connection preface, into an HTTP/2 session over
// memory: whatever they are, the session ends without a fault and without waiting for ever.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string>

#include "support/fake_service.hpp"
#include "http_server/http2_session.hpp"
#include "support/memory_connection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tovarlen;
    static const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    boost::asio::io_context io;
    auto session = std::make_shared<http_server::http2::Session<testing::MemoryConnection>>(
        testing::MemoryConnection(io, std::string_view(reinterpret_cast<const char*>(data), size)),
        std::make_shared<testing::FakeService>(), http_server::ConnectionLimits{});
    boost::asio::co_spawn(io, session->run(kPreface), boost::asio::detached);
    io.run();
    return 0;
}
