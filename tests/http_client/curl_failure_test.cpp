/*
 * Checks how classify_failure turns curl's result code and a few facts about the transfer into an
 * HttpError. The failures are built by hand, so no network is needed. A parameterised suite pins
 * the error kind for a table of codes, and two plain tests pin the list of causes and the display
 * text.
 */
#include "http_client/curl_failure.hpp"

#include <gtest/gtest.h>

namespace tovarlen::http_client {
namespace {

struct FailureCase {
    CURLcode code;
    bool head_received;
    HttpError::Kind kind;
    // The default lets a table row leave this out; only the rows where the connection itself
    // decides the kind spell it out.
    bool connected = true;
};

class FailureKind : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureKind, FollowsTheCurlCodeAndWhetherTheHeadHadArrived) {
    const FailureCase& c = GetParam();
    // The detail text is empty and the system error number is 0, so the kind has to come from the
    // code and the two flags alone.
    const HttpError error =
        classify_failure(TransferFailure{c.code, "", 0, c.head_received, c.connected}, "http://h/v1");
    EXPECT_EQ(error.kind(), c.kind) << curl_easy_strerror(c.code);
    EXPECT_EQ(error.url(), "http://h/v1");
}

// Some codes appear twice because the code does not settle the kind: CURLE_RECV_ERROR is Body once
// the head has arrived and Request before that, and CURLE_UNSUPPORTED_PROTOCOL is Builder without
// a connection and Decode with one. A timeout stays Timeout either way.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailureKind,
    ::testing::Values(FailureCase{CURLE_COULDNT_CONNECT, false, HttpError::Kind::Connect},
                      FailureCase{CURLE_COULDNT_RESOLVE_HOST, false, HttpError::Kind::Connect},
                      FailureCase{CURLE_COULDNT_RESOLVE_PROXY, false, HttpError::Kind::Connect},
                      FailureCase{CURLE_SSL_CONNECT_ERROR, false, HttpError::Kind::Connect},
                      FailureCase{CURLE_PEER_FAILED_VERIFICATION, false, HttpError::Kind::Connect},
                      FailureCase{CURLE_OPERATION_TIMEDOUT, false, HttpError::Kind::Timeout},
                      FailureCase{CURLE_OPERATION_TIMEDOUT, true, HttpError::Kind::Timeout},
                      FailureCase{CURLE_BAD_CONTENT_ENCODING, true, HttpError::Kind::Decode},
                      FailureCase{CURLE_URL_MALFORMAT, false, HttpError::Kind::Builder},
                      FailureCase{CURLE_UNSUPPORTED_PROTOCOL, false, HttpError::Kind::Builder, false},
                      FailureCase{CURLE_UNSUPPORTED_PROTOCOL, false, HttpError::Kind::Decode, true},
                      FailureCase{CURLE_WEIRD_SERVER_REPLY, false, HttpError::Kind::Decode},
                      FailureCase{CURLE_PARTIAL_FILE, true, HttpError::Kind::Body},
                      FailureCase{CURLE_RECV_ERROR, true, HttpError::Kind::Body},
                      FailureCase{CURLE_RECV_ERROR, false, HttpError::Kind::Request},
                      FailureCase{CURLE_GOT_NOTHING, false, HttpError::Kind::Request},
                      FailureCase{CURLE_SEND_ERROR, false, HttpError::Kind::Request}));

TEST(FailureCauses, CurlsTextWithItsDetailThenTheSystemErrorWithItsNumber) {
    const HttpError error =
        classify_failure(TransferFailure{CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 9", 111, false},
                         "http://127.0.0.1:9/v1");
    // Order matters here: curl's text joined to the detail by a colon, then the system's text. 111
    // is ECONNREFUSED on Linux.
    EXPECT_EQ(error.causes(), (std::vector<std::string>{"Couldn't connect to server: Failed to connect to 127.0.0.1 port 9",
                                                        "Connection refused (os error 111)"}));
    EXPECT_EQ(error.display(), "error sending request for url (http://127.0.0.1:9/v1)");
}

TEST(FailureCauses, NoSystemErrorNoDetailGivesCurlsTextAlone) {
    // Error number 0 adds no second cause, and an empty detail leaves no trailing colon.
    const HttpError error = classify_failure(TransferFailure{CURLE_PARTIAL_FILE, "", 0, true}, "http://h/");
    EXPECT_EQ(error.causes(), std::vector<std::string>{curl_easy_strerror(CURLE_PARTIAL_FILE)});
    EXPECT_EQ(error.display(), "error reading a body from connection");
}

}  // namespace
}  // namespace tovarlen::http_client
