/*
 * Feeds header lines one at a time to a parser, as curl hands them over, and checks what it holds
 * after the last one. A table drives one test: each case lists the raw lines and the completeness,
 * status and headers expected. Together the cases fix which answer counts when several arrive on
 * one transfer, and when the head is finished.
 */
#include "http_client/response_head.hpp"

#include <gtest/gtest.h>

namespace tovarlen::http_client {
namespace {

struct HeadCase {
    const char* name;
    std::vector<std::string> lines;
    // Status and headers are compared even when this is false, so the cases also fix what an
    // unfinished head shows.
    bool complete;
    int status;
    Headers headers;
};

class HeadParsing : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HeadParsing, KeepsTheFinalAnswersStatusAndHeadersInOrder) {
    HeadParser parser;
    for (const std::string& line : GetParam().lines) {
        parser.feed(line);
    }
    EXPECT_EQ(parser.complete(), GetParam().complete);
    EXPECT_EQ(parser.head().status, GetParam().status);
    EXPECT_EQ(parser.head().headers, GetParam().headers);
}

// Names keep their case, and blanks around values go: "Set-Cookie:  2 " gives "2". A new status
// line after an interim answer or a followed redirect drops the earlier status and headers, so 100
// then 201 leaves only 201 and "b". A 1xx answer is not complete at its blank line, but a 304
// without Location is. Lines after the final blank line change nothing, which keeps trailers out.
// The status "2x" reads as 0 and still completes.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeadParsing,
    ::testing::Values(
        HeadCase{"repeated_headers_kept_in_order",
                 {"HTTP/1.1 200 OK\r\n", "X-Request-Id: a\r\n", "Set-Cookie: 1\r\n", "x-request-id:b\r\n",
                  "Set-Cookie:  2 \r\n", "\r\n"},
                 true,
                 200,
                 {{"X-Request-Id", "a"}, {"Set-Cookie", "1"}, {"x-request-id", "b"}, {"Set-Cookie", "2"}}},
        HeadCase{"not_complete_before_the_blank_line", {"HTTP/1.1 200 OK\r\n", "a: 1\r\n"}, false, 200, {{"a", "1"}}},
        HeadCase{"interim_answer_replaced",
                 {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 201 Created\r\n", "b: 2\r\n", "\r\n"},
                 true,
                 201,
                 {{"b", "2"}}},
        HeadCase{"interim_answer_alone_is_not_final", {"HTTP/1.1 100 Continue\r\n", "\r\n"}, false, 100, {}},
        HeadCase{"followed_redirect_replaced",
                 {"HTTP/1.1 302 Found\r\n", "Location: /b\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "c: 3\r\n", "\r\n"},
                 true,
                 200,
                 {{"c", "3"}}},
        HeadCase{"redirect_status_without_location_is_final",
                 {"HTTP/1.1 304 Not Modified\r\n", "\r\n"},
                 true,
                 304,
                 {}},
        HeadCase{"trailers_ignored",
                 {"HTTP/1.1 200 OK\r\n", "a: 1\r\n", "\r\n", "x-trailer: t\r\n", "\r\n"},
                 true,
                 200,
                 {{"a", "1"}}},
        HeadCase{"folded_line_joins_the_previous_value",
                 {"HTTP/1.1 200 OK\r\n", "a: 1\r\n", " 2\r\n", "\r\n"},
                 true,
                 200,
                 {{"a", "1 2"}}},
        HeadCase{"unparsable_status_is_zero", {"HTTP/1.1 2x\r\n", "\r\n"}, true, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovarlen::http_client
