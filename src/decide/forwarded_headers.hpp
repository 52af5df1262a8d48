#pragma once

// Which of a client's request headers a back end of a relayed endpoint receives.

#include "http_client/header.hpp"
#include "http_server/message.hpp"

namespace tovarlen {

// Every header but the hop-by-hop ones (connection and those it names, keep-alive, proxy-*, te,
// trailer, transfer-encoding, upgrade), host, content-length, expect, cookie, accept-encoding and
// x-tovarlen-*; one content-type, the first; "authorization" and "x-api-key" only when
// `with_credentials`.
http_client::Headers forwarded_headers(const http_server::Headers& from, bool with_credentials);

}  // namespace tovarlen
