#pragma once

// What the HTTP/1.1 and HTTP/2 front ends hand to the service and take back from it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/expected.hpp"

namespace tovarlen::http_server {

struct Header {
    std::string name;  // lower case
    std::string value;

    bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The first header of that name (names are stored in lower case).
std::optional<std::string_view> find_header(const Headers& headers, std::string_view lower_name);

struct RequestHead {
    std::string method;
    std::string target;  // the path and query as sent
    Headers headers;
    std::chrono::steady_clock::time_point arrival{};  // when the whole head had come
};

// The body of a streamed answer broke; the front end ends the answer abnormally.
struct BodyBroken {};

// A response body produced piece by piece. The front end asks for the next piece only once the
// previous one has been handed to the client's connection.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    // The next piece exactly as it should go out, or no value at the end. Must complete promptly
    // when the awaiting operation is cancelled (the client went away).
    virtual boost::asio::awaitable<Expected<std::optional<std::string>, BodyBroken>> next() = 0;
    // Whether next() would complete without waiting: the front end then gathers what is at hand
    // into one write. False when it cannot tell.
    virtual bool next_ready() const { return false; }
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    std::unique_ptr<BodyStream> stream;  // when set, the body comes from here instead
};

// Decided from the request head alone: answer at once, or read up to `body_limit` bytes of body.
struct HeadDecision {
    std::optional<Response> answer;
    std::size_t body_limit = 0;
};

// The application behind both front ends.
class Service {
public:
    virtual ~Service() = default;
    virtual HeadDecision on_head(const RequestHead& head) = 0;
    virtual boost::asio::awaitable<Response> on_request(RequestHead head, std::string body) = 0;
    // The body was longer than the limit, or could not be read for `reason`.
    virtual Response on_body_too_large(const RequestHead& head) = 0;
    virtual Response on_body_unreadable(const RequestHead& head, std::string_view reason) = 0;
    // A client connection began or ended.
    virtual void on_connection_opened() {}
    virtual void on_connection_closed() {}
};

}  // namespace tovarlen::http_server
