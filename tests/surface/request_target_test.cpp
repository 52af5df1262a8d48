#include "surface/request_target.hpp"

#include <gtest/gtest.h>

namespace tovarlen {
namespace {

TEST(RequestTarget, TakesOrdinaryTargets) {
    for (const char* target : {"/", "/health", "/v1/chat/completions", "/v1/responses/compact",
                               "/v1/messages?beta=true", "/v1/responses/resp_1/input_items?limit=10&order=asc",
                               "/v1/a.b/c..d/...", "/v1/%41b?x=%2F&y=a/b?c", "/v1/x;y=1", "/stats?",
                               // a final "/" names another path, which is not served
                               "/health/", "/v1/responses/", "/HEALTH?x=\"{}|"}) {
        EXPECT_EQ(refusal_of_target(target), std::nullopt) << target;
    }
}

TEST(RequestTarget, RefusesEveryWayOfClimbingOutOfAPath) {
    for (const char* target : {
             // dot segments, plain, encoded in either case, and before a path parameter
             "/v1/responses/../../../outside", "/v1/responses/..", "/v1/responses/./x", "/v1/responses/%2e%2e/files",
             "/v1/responses/%2E%2E/files", "/v1/responses/.%2e/x", "/v1/responses/%2e/x", "/v1/responses/..;x/y",
             // separators inside a segment
             "/v1/responses/a%2f..%2f..%2fx", "/v1/responses/a%2F", "/v1/responses/a%5c..", "/v1/responses\\..\\x",
             // empty segments
             "/v1//responses", "/v1/responses//", "//v1/responses", "//",
             // bytes and encodings no path may hold
             "/v1/responses/%00", "/v1/responses/%0a", "/v1/responses/%", "/v1/responses/%2", "/v1/responses/%zz",
             "/v1/responses/\x7f", "/v1/responses/a b", "/v1/responses/\xc3\xa9", "/v1/responses/a#b",
             // not a path at all
             "", "v1/responses", "*", "http://other.example/v1/responses",
             // queries that are not valid
             "/v1/messages?beta=%", "/v1/messages?x=%0", "/v1/messages?x=%00", "/v1/messages?x=a b",
             "/v1/messages?x=#frag", "/v1/messages?x=\\"}) {
        EXPECT_NE(refusal_of_target(target), std::nullopt) << target;
    }
}

TEST(RequestTarget, TheReasonNamesThePartAtFault) {
    EXPECT_NE(refusal_of_target("/v1/../x")->find("path"), std::string::npos);
    EXPECT_NE(refusal_of_target("/v1/messages?%")->find("query"), std::string::npos);
}

}  // namespace
}  // namespace tovarlen
