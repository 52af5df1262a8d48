/*
 * Checks how caller headers become the curl_slist given to curl, and which ones are refused.
 * Accepted lists are flattened to strings, so both content and order are compared. Refused ones
 * must give a builder error that names the URL but leaves out the header value, since that may be
 * a credential.
 */
#include "http_client/request_headers.hpp"

#include <gtest/gtest.h>

namespace tovarlen::http_client {
namespace {

std::vector<std::string> lines_of(const HeaderList& list) {
    std::vector<std::string> lines;
    // The list is only walked here; list keeps ownership of the nodes, and each line is copied
    // into a string.
    for (const curl_slist* item = list.get(); item != nullptr; item = item->next) {
        lines.emplace_back(item->data);
    }
    return lines;
}

TEST(RequestHeaders, JsonTypeAndEmptyExpectComeFirstThenTheCallersInOrder) {
    const auto list = build_header_list(
        {{"authorization", "Bearer k"}, {"x-trace", ""}, {"x-a", "1"}, {"x-a", "2"}}, "http://h/");
    ASSERT_TRUE(list);
    // These are libcurl's own notations: "Expect:" with nothing after the colon stops curl from
    // adding that header itself, while "x-trace;" sends a header with an empty value. Written as
    // "x-trace:", it would be dropped.
    EXPECT_EQ(lines_of(*list), (std::vector<std::string>{"Content-Type: application/json", "Expect:",
                                                         "authorization: Bearer k", "x-trace;", "x-a: 1", "x-a: 2"}));
}

TEST(RequestHeaders, NoAuthorizationUnlessGiven) {
    const auto list = build_header_list({}, "http://h/");
    ASSERT_TRUE(list);
    EXPECT_EQ(lines_of(*list), (std::vector<std::string>{"Content-Type: application/json", "Expect:"}));
}

struct BadHeader {
    Header header;
    const char* why;
};

class RefusedHeader : public ::testing::TestWithParam<BadHeader> {};

TEST_P(RefusedHeader, IsABuilderErrorThatDoesNotRepeatTheValue) {
    // A valid header goes first, so one bad entry must fail the whole list and not just be
    // skipped.
    const auto list = build_header_list({{"x-ok", "1"}, GetParam().header}, "http://h/v1");
    ASSERT_FALSE(list) << GetParam().why;
    EXPECT_EQ(list.error().kind(), HttpError::Kind::Builder);
    EXPECT_EQ(list.error().url(), "http://h/v1");
    // Fatal on purpose: the next line indexes the first cause.
    ASSERT_EQ(list.error().causes().size(), 1u);
    EXPECT_EQ(list.error().causes()[0].find("secret"), std::string::npos);
}

// Each value contains "secret", the text the test looks for in the error. The NUL case gives its
// length, 8, because a plain literal would end at the NUL and become a valid value.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedHeader,
    ::testing::Values(BadHeader{{"authorization", "Bearer secret\r\nx-injected: 1"}, "CR LF in value"},
                      BadHeader{{"authorization", "secret\nx: 1"}, "LF in value"},
                      BadHeader{{"authorization", "secret\rx"}, "CR in value"},
                      BadHeader{{"authorization", std::string("secret\0x", 8)}, "NUL in value"},
                      BadHeader{{"", "secret"}, "empty name"},
                      BadHeader{{"x y", "secret"}, "space in name"},
                      BadHeader{{"x:y", "secret"}, "colon in name"},
                      BadHeader{{"x\r\ny", "secret"}, "CR LF in name"}));

}  // namespace
}  // namespace tovarlen::http_client
