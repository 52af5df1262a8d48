#pragma once

#include <string_view>

#include "http_client/header.hpp"

namespace tovarlen {

// Whether the proxy can read an answer's tokens: it asks for an uncompressed answer, but a back end
// may compress it anyway ("content-encoding: gzip"). Such an answer is relayed as it came, with
// its content-encoding, and its tokens are left uncounted; the first one of each back end is
// logged as a warning.
bool tokens_readable(std::string_view back_end, const http_client::Headers& headers);

}  // namespace tovarlen
