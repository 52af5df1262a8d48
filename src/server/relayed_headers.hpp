#pragma once

// What of a back end's answer reaches the client besides its status and body.

#include <string_view>

#include "http_client/header.hpp"
#include "http_server/message.hpp"
#include "server/route.hpp"

namespace tovarlen {

// Adds "x-tovarlen-route" and the headers a client paces itself by: the back end's "retry-after"
// and every "x-ratelimit-*" header, the first value of each name, byte for byte.
void add_relayed_headers(http_server::Headers& to, const http_client::Headers& from, Route route);

// Adds the back end's first "x-request-id" as "x-tovarlen-request-id".
void add_request_id(http_server::Headers& to, const http_client::Headers& from);

}  // namespace tovarlen
