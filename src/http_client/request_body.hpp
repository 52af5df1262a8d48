#pragma once

#include <memory>
#include <string>

namespace tovarlen::http_client {

// A request body shared by everything that sends or keeps it (every attempt of a request, the
// transfer on the wire): made once, never copied. None for a request without a body.
using RequestBody = std::shared_ptr<const std::string>;

inline RequestBody request_body(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

}  // namespace tovarlen::http_client
