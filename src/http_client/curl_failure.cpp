/*
 * Turns a failed curl transfer into an HttpError: the result code, helped by how far the transfer
 * got, picks the kind, and the causes are listed from curl's own words down to the system's error.
 */
#include "http_client/curl_failure.hpp"

#include <system_error>

namespace tovarlen::http_client {
namespace {

HttpError::Kind kind_of(const TransferFailure& failure) {
    switch (failure.code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
            // Before connecting a URL's scheme; after, an answer that is no HTTP (HTTP/0.9, garbage).
            return failure.connected ? HttpError::Kind::Decode : HttpError::Kind::Builder;
        case CURLE_WEIRD_SERVER_REPLY:
            return HttpError::Kind::Decode;
        case CURLE_URL_MALFORMAT:
            return HttpError::Kind::Builder;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return HttpError::Kind::Connect;
        // Connect timeouts carry this code too, so they come out as Timeout, not Connect, whatever
        // the progress flags say.
        case CURLE_OPERATION_TIMEDOUT:
            return HttpError::Kind::Timeout;
        case CURLE_BAD_CONTENT_ENCODING:
            return HttpError::Kind::Decode;
        default:
            // A receive error, for one, is Body once the head has arrived and Request before it.
            return failure.head_received ? HttpError::Kind::Body : HttpError::Kind::Request;
    }
}

}  // namespace

HttpError classify_failure(const TransferFailure& failure, std::string url) {
    std::vector<std::string> causes;
    std::string curl_cause = curl_easy_strerror(failure.code);
    if (!failure.detail.empty()) {
        curl_cause += ": " + failure.detail;
    }
    causes.push_back(std::move(curl_cause));
    // On Linux, a refused connection with errno 111 adds a second cause, "Connection refused (os
    // error 111)"; with 0 the curl text stands alone.
    if (failure.os_errno != 0) {
        const int os_errno = static_cast<int>(failure.os_errno);
        causes.push_back(std::system_category().message(os_errno) + " (os error " + std::to_string(os_errno) + ")");
    }
    return HttpError(kind_of(failure), std::move(url), std::move(causes));
}

}  // namespace tovarlen::http_client
