#pragma once

// Blocking HTTP calls from a test to the proxy, over HTTP/1.1 or HTTP/2 (prior knowledge).

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

namespace tovarlen::e2e {

enum class Protocol { Http1, Http2 };

struct HttpCall {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "name: value"
    std::optional<std::string> body;
    Protocol protocol = Protocol::Http1;
    bool chunked = false;  // send the body with chunked transfer coding
};

struct HttpReply {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
    std::string body;
    std::string error;  // set when the call failed (the transfer broke)

    // The first header of that name, or empty.
    std::string header(const std::string& lower_name) const;
    bool has_header(const std::string& lower_name) const;
};

HttpReply perform(const HttpCall& call);

// Runs the calls at once, each on a connection of its own (see h2_together for streams of one).
std::vector<HttpReply> perform_together(const std::vector<HttpCall>& calls);

// Takes one piece of an answer as it arrives; returning false hangs up.
using PieceHandler = std::function<bool(std::string_view)>;

// A chat POST whose answer is handed over piece by piece; true when it completed within `limit`.
bool post_receiving(const std::string& url, const std::string& body, Protocol protocol, const PieceHandler& on_piece,
                    std::chrono::milliseconds limit);

HttpReply get(const std::string& url);

// A chat request with a JSON body.
HttpReply post_json(const std::string& url, const std::string& body, std::vector<std::string> headers = {},
                    Protocol protocol = Protocol::Http1);

}  // namespace tovarlen::e2e
