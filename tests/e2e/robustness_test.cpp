// Broken, truncated and unusual traffic on raw sockets: the connection is answered or closed, and the
// process keeps serving everyone else.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/h2_frames.hpp"
#include "e2e/http_call.hpp"
#include "e2e/proxy_process.hpp"
#include "e2e/raw_socket.hpp"

namespace tovarlen::e2e {
namespace {

// The tests compare this byte for byte, and one also waits for it as a marker in raw output. A
// change to the version, the key order or the spacing of the proxy's health answer has to be made
// here too.
constexpr const char* kHealth = R"({"service":"tovarlen","status":"healthy","version":"0.1.0"})";
using h2::frame;
using h2::frame_types;
using h2::kPreface;
// HTTP/2 wants a client's SETTINGS frame right after the preface. The cases that aim at a later
// error put this in between, so that the start of the connection is in order.
const std::string kSettings = h2::settings();

// Reduces the answers to their codes, so that one comparison checks number, order and status
// together.
std::vector<int> statuses(const std::vector<RawResponse>& responses) {
    std::vector<int> result;
    for (const RawResponse& response : responses) {
        result.push_back(response.status);
    }
    return result;
}

// The blank line is appended straight after headers, so each header passed in must end with its
// own "\r\n".
std::string get_request(const std::string& path, const std::string& headers = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n";
}

// All tests of the suite share one proxy process. Damage done by one test is therefore not hidden
// by a restart before the next.
class Robustness : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        port_ = free_port();
        // No back end is started for this suite. The URLs only fill the configuration, and the
        // answers the tests expect have to come from the proxy itself.
        proxy_ = new ProxyProcess(
            port_, config_yaml(port_, "http://127.0.0.1:9/v1", "http://127.0.0.1:9/v1/chat/completions"));
    }
    static void TearDownTestSuite() {
        delete proxy_;
        proxy_ = nullptr;
    }

    // A fresh client over either protocol still gets its answer.
    static void expect_serving(const std::string& after) {
        // Each protocol gets its own call, and the checks are EXPECT rather than ASSERT, so a
        // failure over HTTP/1 does not keep HTTP/2 from being tried.
        for (const Protocol protocol : {Protocol::Http1, Protocol::Http2}) {
            const HttpReply reply = perform(HttpCall{"GET", proxy_->url("/health"), {}, std::nullopt, protocol});
            EXPECT_EQ(reply.status, 200) << "after " << after << ": " << reply.error;
            EXPECT_EQ(reply.body, kHealth) << "after " << after;
        }
    }

    // The port and the process are static because the suite-wide setup and teardown are static
    // functions and run outside any single test object.
    static inline std::uint16_t port_ = 0;
    static inline ProxyProcess* proxy_ = nullptr;
};

TEST_F(Robustness, MalformedHttp1IsAnsweredOrClosed) {
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<int> answered;  // the answers due before the broken part; a client error may follow
    };
    // Ends after a header line, without the blank line: each case adds its own body framing and
    // closes the header section itself.
    const std::string chat_head = "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
    // The garbage case passes its length, 19, because the bytes contain a zero at which a plain C
    // string would end. An empty list of answers means that nothing but an optional client error
    // may come back.
    const Case cases[] = {
        {"garbage", std::string("\x16\x03\x01\x02\x00\x01\xff garbage\r\n\r\n", 19), {}},
        {"a request line without a version", "GET /health\r\n\r\n", {}},
        {"an unknown version", "GET /health HTTP/7.3\r\nHost: localhost\r\n\r\n", {}},
        {"a broken HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n", {}},
        {"a header line without a colon", "GET /health HTTP/1.1\r\nHost x\r\n\r\n", {}},
        {"a 1 MB header", "GET /health HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", {}},
        {"a bad chunk size", chat_head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", {}},
        // The route needs no body: it answers, and the connection ends where the body breaks.
        {"a bad chunk size on a route without body",
         "POST /health HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\nab\r\n0\r\n\r\n",
         {200}},
        {"a Content-Length that is no number", chat_head + "Content-Length: 12abc\r\n\r\n{}", {}},
        {"a body longer than its Content-Length",
         "POST /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello\x01\x02 not a request\r\n\r\n",
         {200}},
    };
    for (const Case& c : cases) {
        {
            RawConnection connection(port_);
            connection.send(c.bytes);  // may fail half-way: the server is free to stop reading
            // The test never closes its own side, so the end of the connection has to come from
            // the proxy.
            EXPECT_TRUE(connection.read_until_closed()) << c.what << ": the connection stayed open";
            std::vector<int> got = statuses(split_responses(connection.received()));
            // Drops one trailing 4xx, which the proxy may send or leave out. With {200} expected,
            // both 200 alone and 200 followed by 400 pass; a 5xx or a second extra answer stays in
            // the list and fails the comparison.
            if (got.size() == c.answered.size() + 1 && got.back() >= 400 && got.back() < 500) {
                got.pop_back();
            }
            EXPECT_EQ(got, c.answered) << c.what << "\n" << connection.received().substr(0, 200);
        }
        // Runs after the inner block, when the broken connection is already gone on the client's
        // side.
        expect_serving(c.what);
    }
}

TEST_F(Robustness, MalformedHttp2FramesEndTheConnectionWithGoaway) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The arguments of frame are type, flags, stream and payload. Each case aims at one rule: PING
    // has its proper 8 bytes but comes before SETTINGS, a SETTINGS payload must be a multiple of 6
    // bytes and has 5, and streams opened by a client must have odd numbers.
    const Case cases[] = {
        {"bytes that are no frame", kPreface + std::string(64, '\xff')},
        {"a first frame that is not SETTINGS", kPreface + frame(0x6, 0, 0, std::string(8, 'p'))},
        {"SETTINGS of a bad length", kPreface + frame(0x4, 0, 0, std::string(5, '\0'))},
        {"DATA on stream 0", kPreface + kSettings + frame(0x0, 0, 0, "data")},
        {"an undecodable header block", kPreface + kSettings + frame(0x1, 0x5, 1, std::string(6, '\xff'))},
        {"HEADERS on an even stream", kPreface + kSettings + frame(0x1, 0x5, 2, "\x82\x86\x84")},
    };
    for (const Case& c : cases) {
        {
            RawConnection connection(port_);
            connection.send(c.bytes);
            EXPECT_TRUE(connection.read_until_closed()) << c.what << ": the connection stayed open";
            const auto types = frame_types(connection.received());
            // ASSERT leaves the test here when the bytes do not parse as frames, since the lines
            // below dereference the optional.
            ASSERT_TRUE(types.has_value()) << c.what << ": not a sequence of frames";
            EXPECT_FALSE(types->empty()) << c.what;
            // The check above only records a failure and goes on, and back() on an empty list
            // would be undefined.
            if (!types->empty()) {
                // 0x7 is the GOAWAY type. It must come last, but other frames, such as the proxy's
                // own SETTINGS, may precede it.
                EXPECT_EQ(types->back(), 0x7) << c.what << ": the last frame is no GOAWAY";
            }
        }
        expect_serving(c.what);
    }
}

TEST_F(Robustness, TruncatedStartsAreForgotten) {
    // Each entry stops where the peer still has to wait for more. The JSON body announces 100
    // bytes and brings 3; the chunk announces hexadecimal 10, that is 16 bytes, and also brings 3.
    const std::string cases[] = {
        kPreface,
        kPreface.substr(0, 10),
        kPreface + kSettings + frame(0x1, 0x4, 1, "\x82"),  // headers never ended
        "GET /health HTTP/1.1\r\nHo",
        "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: "
        "100\r\n\r\n{\"m",
        "POST /health HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
    };
    for (const std::string& bytes : cases) {
        // Closed at once, and half-closed: the server must notice the end of stream and close too.
        {
            RawConnection connection(port_);
            connection.send(bytes);
        }
        {
            RawConnection connection(port_);
            connection.send(bytes);
            // Only the sending direction ends, so the test can still read and see whether the
            // proxy closes its side.
            connection.close_write();
            EXPECT_TRUE(connection.read_until_closed()) << bytes.substr(0, 30);
        }
        expect_serving(bytes.substr(0, 30));
    }
}

TEST_F(Robustness, ManyHalfOpenConnectionsDoNotStarveOthers) {
    // Holding the connections in the vector keeps them open until the test ends.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 150; ++i) {
        idle.push_back(std::make_unique<RawConnection>(port_));
        // The three kinds, 50 of each: nothing sent at all, HTTP/1 headers without the final blank
        // line, and a bare HTTP/2 preface.
        const int kind = i % 3;
        idle.back()->send(kind == 0 ? std::string() : kind == 1 ? "GET /health HTTP/1.1\r\nHost: localhost\r\n" : kPreface);
    }
    expect_serving("150 idle connections");
    // The held ones were waiting, not dropped: one of them completes its request now.
    ASSERT_TRUE(idle[1]->send("\r\n"));
    ASSERT_TRUE(idle[1]->read_until(kHealth)) << idle[1]->received();
    EXPECT_EQ(statuses(split_responses(idle[1]->received())), std::vector<int>{200});
}

TEST_F(Robustness, PipelinedRequestsAreAnsweredInOrder) {
    RawConnection connection(port_);
    // All four requests go out in one send, before any answer is read. The third asks for another
    // resource, so an answer out of its place would show in the bodies, and the close on the last
    // one lets the read below come to an end.
    ASSERT_TRUE(connection.send(get_request("/health") + get_request("/health") + get_request("/v1/models") +
                                get_request("/health", "Connection: close\r\n")));
    ASSERT_TRUE(connection.read_until_closed());
    const std::vector<RawResponse> responses = split_responses(connection.received());
    // Has to be an ASSERT, because the lines below index four responses.
    ASSERT_EQ(statuses(responses), (std::vector<int>{200, 200, 200, 200})) << connection.received();
    EXPECT_EQ(responses[0].body, kHealth);
    EXPECT_EQ(responses[1].body, kHealth);
    EXPECT_NE(responses[2].body.find(R"("object":"list")"), std::string::npos);
    EXPECT_EQ(responses[3].body, kHealth);
}

TEST_F(Robustness, ConnectionCloseIsHonouredAndKeepAliveIsNot) {
    struct Case {
        const char* what;
        std::string request;
        bool closes;
    };
    // HTTP/1.1 keeps a connection open unless told otherwise and HTTP/1.0 closes it unless told
    // otherwise. Connection is a list of case-insensitive tokens, so "foo, Close" asks for a close
    // as well.
    const Case cases[] = {
        {"Connection: close", get_request("/health", "Connection: close\r\n"), true},
        {"mixed-case close among other tokens", get_request("/health", "Connection: foo, Close\r\n"), true},
        {"HTTP/1.0 without keep-alive", "GET /health HTTP/1.0\r\n\r\n", true},
        {"HTTP/1.1 default", get_request("/health"), false},
        {"HTTP/1.0 with keep-alive", "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
    };
    // Builds a stop condition for read_until: true once the bytes received so far hold at least
    // count complete answers. The count is captured by value because the returned function
    // outlives this call.
    const auto answers = [](std::size_t count) {
        return [count](const std::string& received) { return split_responses(received).size() >= count; };
    };
    for (const Case& c : cases) {
        RawConnection connection(port_);
        ASSERT_TRUE(connection.send(c.request)) << c.what;
        ASSERT_TRUE(connection.read_until(answers(1))) << c.what;
        if (c.closes) {
            EXPECT_TRUE(connection.read_until_closed()) << c.what;
            // Counted again after the close, to catch anything sent after the one answer.
            EXPECT_EQ(split_responses(connection.received()).size(), 1u) << c.what;
        } else {
            // Still open: a second request on it is answered.
            ASSERT_TRUE(connection.send(c.request)) << c.what;
            EXPECT_TRUE(connection.read_until(answers(2))) << c.what;
            EXPECT_EQ(statuses(split_responses(connection.received())), (std::vector<int>{200, 200})) << c.what;
        }
    }
}

TEST_F(Robustness, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
    RawConnection connection(port_);
    ASSERT_TRUE(
        connection.send("POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                        "Content-Length: 1\r\nExpect: 100-continue\r\n\r\n"));
    // Stops at the blank line that ends the interim answer. The body has not been sent yet, so a
    // proxy that waited for it first would never get this far.
    ASSERT_TRUE(connection.read_until("\r\n\r\n")) << connection.received();
    EXPECT_TRUE(connection.received().starts_with("HTTP/1.1 100 Continue\r\n")) << connection.received();

    ASSERT_TRUE(connection.send("{"));
    ASSERT_TRUE(connection.read_until([](const std::string& received) {
        // The interim 100 counts as a response of its own, so the final answer is the second.
        return split_responses(received).size() >= 2;
    })) << connection.received();
    const std::vector<RawResponse> responses = split_responses(connection.received());
    ASSERT_EQ(statuses(responses), (std::vector<int>{100, 400}));
    // Content-Length is 1, so "{" is the whole body and the parser meets its end at column 1.
    EXPECT_EQ(responses[1].body,
              "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1");
}

}  // namespace
}  // namespace tovarlen::e2e
