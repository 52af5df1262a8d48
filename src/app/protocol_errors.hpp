#pragma once

#include <string>
#include <string_view>

#include "types/endpoint.hpp"

namespace tovarlen {

// The proxy's own error answer on a relayed endpoint, in the shape of that endpoint's protocol,
// so that its clients show the message:
//   Messages: {"type":"error","error":{"type":...,"message":...}}
//   the others: {"error":{"message":...,"type":...,"param":null,"code":null}}
// The type follows the status: a client's fault is "invalid_request_error" (Messages calls a body
// too large "request_too_large"), the proxy's or a back end's "api_error".
std::string protocol_error_body(Endpoint endpoint, int status, std::string_view message);

}  // namespace tovarlen
