#pragma once

#include <curl/curl.h>
#include <string>

#include "http_client/http_error.hpp"

namespace tovarlen::http_client {

// What is known of a transfer that curl ended with an error.
struct TransferFailure {
    CURLcode code;
    // curl's own detail (CURLOPT_ERRORBUFFER); may be empty.
    std::string detail;
    // CURLINFO_OS_ERRNO; 0 when the failure had no system error.
    long os_errno;
    // The final answer's status line and headers had arrived.
    bool head_received;
    // A connection to the server had been made: what failed came from the server's side.
    bool connected = false;
};

HttpError classify_failure(const TransferFailure& failure, std::string url);

}  // namespace tovarlen::http_client
