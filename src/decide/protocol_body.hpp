#pragma once

// The body of a relayed endpoint's request: checked to be JSON whole, and read only for its
// model, which an alias may replace, and its stream flag. Everything else goes out as it came.

#include <cstddef>
#include <string>
#include <string_view>

#include "error/expected.hpp"
#include "http_client/request_body.hpp"

namespace tovarlen {

struct ProtocolBody {
    std::string model;           // the top-level "model", decoded
    std::size_t model_begin = 0;  // where its value's text stands, quotes included
    std::size_t model_end = 0;
    bool stream = false;  // a top-level "stream" that is true
};

// The body's model and stream flag, or what is wrong with it: not JSON, not an object, or not
// exactly one "model" that is a string.
Expected<ProtocolBody, std::string> read_protocol_body(std::string_view body);

// The body with only the bytes of its model's value replaced by `model`, as a JSON string; the
// rest is shared, not copied.
http_client::RequestBody with_model(const http_client::RequestBody& body, const ProtocolBody& read,
                                    std::string_view model);

}  // namespace tovarlen
