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

}  // namespace tovarlen::e2e
