#pragma once

#include <curl/curl.h>

namespace tovarlen::http_client {

// Sends curl's own diagnostics (connection steps, header lines) to the log under the target
// "curl", but only when the log filter lets that target's debug lines through: otherwise curl is
// not asked to produce them at all. Authorization values are redacted by the logger.
void forward_curl_diagnostics(CURL* easy);

}  // namespace tovarlen::http_client
