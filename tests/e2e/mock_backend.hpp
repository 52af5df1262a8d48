#pragma once

// A chat back end of the tests' own: it records every request and answers through a script the
// test sets (whole answers, or event streams written piece by piece).

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"

namespace tovarlen::e2e {

using http_client::testing::ReceivedRequest;
using http_client::testing::ServerConnection;

class MockBackend {
public:
    // Writes the answer to one request; returning false closes the connection.
    using Script = std::function<bool(ServerConnection&, const ReceivedRequest&)>;

    MockBackend();

    void set_script(Script script);
    std::string authority() const;                // "127.0.0.1:<port>"
    std::string base_url() const;                 // "http://127.0.0.1:<port>/v1"
    std::string chat_url() const;                 // base_url() + "/chat/completions"
    std::vector<ReceivedRequest> requests() const;

private:
    mutable std::mutex mutex_;
    Script script_;
    std::vector<ReceivedRequest> requests_;
    http_client::testing::LoopbackServer server_;
};

// A whole JSON answer.
MockBackend::Script answer_json(int status, std::string body, http_client::Headers headers = {});
// A chunked event stream written in the given pieces, with a pause after each so that each
// reaches the proxy on its own.
MockBackend::Script answer_stream(int status, std::vector<std::string> pieces);

}  // namespace tovarlen::e2e
