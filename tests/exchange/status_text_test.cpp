/*
 * Checks that status_text joins the number and its reason phrase with one space, and that a status
 * without a phrase, even a four-digit one such as 1000, keeps its number and gets a fixed
 * placeholder instead of failing.
 */
#include "exchange/status_text.hpp"

#include <gtest/gtest.h>

namespace tovarlen {
namespace {

TEST(StatusText, NumberAndReasonPhrase) {
    struct Case {
        int status;
        std::string expected;
    };
    const Case cases[] = {
        {200, "200 OK"},
        {404, "404 Not Found"},
        {413, "413 Payload Too Large"},
        {415, "415 Unsupported Media Type"},
        {429, "429 Too Many Requests"},
        {500, "500 Internal Server Error"},
        {502, "502 Bad Gateway"},
        {504, "504 Gateway Timeout"},
        {299, "299 <unknown status code>"},
        {599, "599 <unknown status code>"},
        {1000, "1000 <unknown status code>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status_text(c.status), c.expected);
    }
}

}  // namespace
}  // namespace tovarlen
