#pragma once

#include <curl/curl.h>
#include <memory>
#include <string>

#include "error/expected.hpp"
#include "http_client/header.hpp"
#include "http_client/http_error.hpp"

namespace tovarlen::http_client {

struct HeaderListFree {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListFree>;

// The header lines of an outbound POST: the JSON content type unless the caller gives one, an
// empty "Expect:" so that large bodies are not held back for a 100-continue, then the caller's
// headers in order. A name that is not a token or a value holding CR, LF or NUL is refused before
// anything is sent.
Expected<HeaderList, HttpError> build_header_list(const Headers& headers, const std::string& url);

}  // namespace tovarlen::http_client
