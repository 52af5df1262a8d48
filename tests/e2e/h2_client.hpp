#pragma once

// Several requests as streams of one HTTP/2 connection (prior knowledge), sent side by side: the
// bodies' frames interleave as flow control lets them go. libcurl 7.88 cannot share a cleartext
// HTTP/2 connection between transfers, so the tests speak it through nghttp2 themselves.

#include <cstdint>
#include <vector>

#include "e2e/http_call.hpp"

namespace tovarlen::e2e {

// Each call's method, URL path (after the authority), headers and body; `port` on 127.0.0.1.
std::vector<HttpReply> h2_together(std::uint16_t port, const std::vector<HttpCall>& calls);

// One call as perform() makes it, but over HTTP/2 through this client (on the port its URL names):
// libcurl 7.88 drops a stream's head and data when the reset that ends a broken stream arrives in
// the same read, so a test that looks at what came before the break cannot use it.
HttpReply perform_keeping_broken_streams(const HttpCall& call);

}  // namespace tovarlen::e2e
