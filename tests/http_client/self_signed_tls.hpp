#pragma once

#include <memory>
#include <string>

#include "support/loopback_server.hpp"

namespace tovarlen::http_client::testing {

// A TLS endpoint with a certificate made and signed by itself at start, for testing that such a
// server is refused.
class SelfSignedTls {
public:
    SelfSignedTls();
    ~SelfSignedTls();

    // Runs the server side of a handshake on the connection; the client's alert, if it refuses the
    // certificate, comes back as the text of the error.
    std::string accept(ServerConnection& connection) const;

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace tovarlen::http_client::testing
