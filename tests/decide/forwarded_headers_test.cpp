#include "decide/forwarded_headers.hpp"

#include <gtest/gtest.h>

namespace tovarlen {
namespace {

TEST(ForwardedHeaders, HopByHopFramingCookiesAndOwnHeadersStayBehind) {
    const http_server::Headers from = {
        {"host", "h"},           {"connection", "Keep-Alive, X-Trace"}, {"keep-alive", "5"},
        {"x-trace", "1"},        {"proxy-authorization", "p"},          {"te", "trailers"},
        {"trailer", "x"},        {"transfer-encoding", "chunked"},      {"upgrade", "h2c"},
        {"content-length", "9"}, {"expect", "100-continue"},            {"cookie", "a=b"},
        {"accept-encoding", "gzip"}, {"x-tovarlen-bypass", "true"},     {"content-type", "application/json"},
        {"content-type", "text/plain"}, {"authorization", "Bearer c"}, {"x-api-key", "k"},
        {"anthropic-beta", "a,b"}, {"user-agent", "claude-cli/2.1"},    {"x-stainless-os", "Linux"},
    };
    const http_client::Headers kept = {{"content-type", "application/json"}, {"authorization", "Bearer c"},
                                       {"x-api-key", "k"},                   {"anthropic-beta", "a,b"},
                                       {"user-agent", "claude-cli/2.1"},    {"x-stainless-os", "Linux"}};
    EXPECT_EQ(forwarded_headers(from, true), kept);
    http_client::Headers without_credentials = kept;
    without_credentials.erase(without_credentials.begin() + 1, without_credentials.begin() + 3);
    EXPECT_EQ(forwarded_headers(from, false), without_credentials);
}

}  // namespace
}  // namespace tovarlen
