#pragma once

#include <string>

#include "app/error.hpp"
#include "http_server/message.hpp"
#include "types/endpoint.hpp"

namespace tovarlen {

http_server::Response json_response(int status, std::string body);
http_server::Response plain_text_response(int status, std::string body);
http_server::Response error_response(const Error& error);
// The proxy's own answer on a relayed endpoint, in its protocol's error shape.
http_server::Response protocol_error_response(Endpoint endpoint, int status, std::string_view message);

// The cross-origin headers every answer carries.
void add_cors_headers(http_server::Headers& headers);
// The answer to OPTIONS on any path: 200, empty body, no handler runs.
http_server::Response preflight_response();

// Whether a content-type value names JSON: application/json or application/<anything>+json,
// parameters allowed, letter case ignored.
bool is_json_content_type(std::string_view value);

}  // namespace tovarlen
