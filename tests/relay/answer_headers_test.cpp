/*
 * Compares the headers a client is sent with those the back end gave, for answers passed through
 * and for chat answers. answer_headers() chooses what to keep by mode, body kind and route, and
 * adds the relay's own headers. Whole lists are compared, so names, values and repeats count.
 */
#include "relay/answer_headers.hpp"

#include <gtest/gtest.h>

namespace tovarlen {
namespace {

// Left out when passing through: the framing and hop-by-hop headers, X-Hop because Connection
// names it, the cookie, the CORS and route headers, and the value holding a carriage return. The
// rate limit header comes twice, and both values are kept.
const http_client::Headers kBackEnd = {
    {"Content-Type", "text/event-stream; charset=utf-8"},
    {"Content-Length", "12"},
    {"Transfer-Encoding", "chunked"},
    {"Connection", "keep-alive, X-Hop"},
    {"X-Hop", "1"},
    {"Keep-Alive", "timeout=5"},
    {"Set-Cookie", "session=s"},
    {"Access-Control-Allow-Origin", "https://evil.example"},
    {"X-Tovarlen-Route", "spoofed"},
    {"request-id", "req_1"},
    {"anthropic-ratelimit-requests-remaining", "49"},
    {"Retry-After", "2"},
    {"x-bad", "a\rb"},
    {"anthropic-ratelimit-requests-remaining", "48"},
};

TEST(AnswerHeaders, PassThroughKeepsTheBackEndsOwnOnly) {
    // The content type stays the back end's event stream although the body kind passed is Json.
    EXPECT_EQ(answer_headers(AnswerHeaders::PassThrough, RelayedBody::Json, Route::Remote, kBackEnd),
              (http_server::Headers{{"content-type", "text/event-stream; charset=utf-8"},
                                    {"request-id", "req_1"},
                                    {"anthropic-ratelimit-requests-remaining", "49"},
                                    {"retry-after", "2"},
                                    {"anthropic-ratelimit-requests-remaining", "48"},
                                    {"x-tovarlen-route", "remote"},
                                    {"x-tovarlen-request-id", "req_1"}}));
}

TEST(AnswerHeaders, ChatKeepsItsFixedHeadersAndThePacingOnes) {
    // The back end's text/html gives way to the fixed type, and of the two Retry-After values the
    // first, 2, is kept.
    EXPECT_EQ(answer_headers(AnswerHeaders::ChatWithRequestId, RelayedBody::Json, Route::Remote,
                             {{"x-request-id", "r"}, {"Location", "/x"}, {"Retry-After", "2"}, {"retry-after", "3"},
                              {"content-type", "text/html"}}),
              (http_server::Headers{{"content-type", "application/json"},
                                    {"x-tovarlen-request-id", "r"},
                                    {"x-tovarlen-route", "remote"},
                                    {"location", "/x"},
                                    {"retry-after", "2"}}));
    EXPECT_EQ(answer_headers(AnswerHeaders::Chat, RelayedBody::EventStream, Route::Local, {{"x-request-id", "r"}}),
              (http_server::Headers{{"content-type", "text/event-stream"},
                                    {"cache-control", "no-cache"},
                                    {"x-accel-buffering", "no"},
                                    {"x-tovarlen-route", "local"}}));
}

}  // namespace
}  // namespace tovarlen
