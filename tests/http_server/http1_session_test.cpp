// HTTP/1.1 sessions over memory: what a client sends, byte for byte, and what it gets back.

#include "http_server/http1_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <regex>

#include "support/fake_service.hpp"
#include "support/memory_connection.hpp"

namespace tovarlen::http_server {
namespace {

// Everything the session wrote for `input`.
std::string output_for(const std::string& input) {
    boost::asio::io_context io;
    auto client_gone = std::make_shared<boost::asio::cancellation_signal>();
    testing::MemoryConnection connection(io, input);
    // Taken before the connection is moved into the session; this handle is how the written bytes
    // are read afterwards.
    const auto output = connection.output();
    auto session = std::make_shared<http1::Session<testing::MemoryConnection>>(
        std::move(connection), std::string(), std::make_shared<testing::FakeService>(), ConnectionLimits{}, client_gone);
    // The signal given to the session is also bound to its coroutine, so emitting it cancels
    // run(). The detached handler ignores how run() ended, so the tests judge by the bytes
    // written.
    boost::asio::co_spawn(io, [session] { return session->run(); },
                          boost::asio::bind_cancellation_slot(client_gone->slot(), boost::asio::detached));
    // Returns once no work is left, so the output is final when it is read.
    io.run();
    return std::string(output->str());
}

// Every status line the session wrote for `input`, in order.
std::vector<int> statuses_for(const std::string& input) {
    std::vector<int> statuses;
    const std::string written = output_for(input);
    // Searches everything written, bodies included, so a response body containing a status line
    // would be counted too. Three digits and a blank must follow the version, which a request line
    // does not have.
    const std::regex status_line(R"(HTTP/1\.[01] (\d{3}) )");
    for (auto it = std::sregex_iterator(written.begin(), written.end(), status_line); it != std::sregex_iterator(); ++it) {
        statuses.push_back(std::stoi((*it)[1]));
    }
    return statuses;
}

TEST(Http1Session, AnswersEachRequestOrRefusesAndCloses) {
    struct Case {
        std::string what;
        std::string input;
        std::vector<int> statuses;
    };
    // The number of statuses matters as much as their values. In the pipelined case only
    // Content-Length: 2 shows that the next request starts right after "hi". Where a GET follows
    // bad framing or a broken stream, the single status proves that it was not answered. The 413
    // case sends no body at all, so the refusal must come from the declared 5000 bytes alone. The
    // oversized head has 70,000 bytes in one value, above 65,536.
    const Case cases[] = {
        {"one request", "GET /now HTTP/1.1\r\nHost: h\r\n\r\n", {200}},
        {"pipelined, answered in order",
         "POST /echo HTTP/1.1\r\nContent-Length: 2\r\n\r\nhiGET /now HTTP/1.1\r\n\r\nGET /stream HTTP/1.1\r\n\r\n",
         {200, 200, 200}},
        {"a body past the route's limit", "POST /echo HTTP/1.1\r\nContent-Length: 5000\r\n\r\n", {413}},
        {"a chunked body", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", {200}},
        {"framing that could hide a request",
         "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nGET /now HTTP/1.1\r\n\r\n", {400}},
        {"a coding and a length",
         "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", {400}},
        {"garbage", "\x01\x02 nothing like HTTP\r\n\r\n", {400}},
        {"a head past 64 KiB", "GET /now HTTP/1.1\r\nX: " + std::string(70'000, 'x') + "\r\n\r\n", {400}},
        {"100-continue, then the body", "POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
         {100, 200}},
        {"a stream that breaks ends the connection",
         "GET /stream/broken HTTP/1.1\r\n\r\nGET /now HTTP/1.1\r\n\r\n", {200}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(statuses_for(c.input), c.statuses) << c.what;
    }
}

// Pieces that are at hand together leave together; the bytes are the same as when each piece is
// waited for, and a break still loses nothing that came before it.
TEST(Http1Session, AStreamReadsTheSameWhetherItsPiecesComeAtOnceOrOneByOne) {
    const std::string head = "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are hexadecimal: 7, e and 15 stand for 7, 14 and 21 bytes, 42 in all, which is
    // the length of the bare HTTP/1.0 body below.
    const std::string whole = head + "7\r\n" + std::string(7, 'p') + "\r\ne\r\n" + std::string(14, 'p') + "\r\n15\r\n" +
                              std::string(21, 'p') + "\r\n0\r\n\r\n";
    // No closing zero-size chunk: its absence is how a client can tell that the stream was cut
    // short and not finished.
    const std::string broken = head + "7\r\n" + std::string(7, 'p') + "\r\n";
    EXPECT_EQ(output_for("GET /stream HTTP/1.1\r\n\r\n"), whole);
    EXPECT_EQ(output_for("GET /stream/at-hand HTTP/1.1\r\n\r\n"), whole);
    EXPECT_EQ(output_for("GET /stream/broken HTTP/1.1\r\n\r\n"), broken);
    EXPECT_EQ(output_for("GET /stream/broken/at-hand HTTP/1.1\r\n\r\n"), broken);
    // HTTP/1.0: the pieces bare, ended by the close.
    EXPECT_EQ(output_for("GET /stream/at-hand HTTP/1.0\r\n\r\n"),
              "HTTP/1.0 200 OK\r\ncontent-type: text/plain\r\n\r\n" + std::string(42, 'p'));
}

}  // namespace
}  // namespace tovarlen::http_server
