#pragma once

// What the relay needs of a back end: send a request, then read the answer whole or piece by
// piece. The server's back end is the worker's outbound client (CurlBackEnd); tests put a fake
// one in its place to check the flows without sockets.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "decide/decision.hpp"
#include "error/expected.hpp"
#include "http_client/header.hpp"
#include "http_client/http_error.hpp"

namespace tovarlen {

// An answer whose status and headers have arrived. Dropping it ends the exchange.
class BackEndAnswer {
public:
    // What a whole answer may hold: a longer one is a body error.
    static constexpr std::size_t kMaxWholeBody = 64 * 1024 * 1024;

    virtual ~BackEndAnswer() = default;
    virtual int status() const = 0;
    virtual const http_client::Headers& headers() const = 0;
    virtual boost::asio::awaitable<Expected<std::string, http_client::HttpError>> read_all(std::size_t limit) = 0;
    // The next piece as it arrived, or no value at the end.
    virtual boost::asio::awaitable<Expected<std::optional<std::string>, http_client::HttpError>> next_chunk() = 0;
    // Whether next_chunk would complete without waiting (false when it cannot tell).
    virtual bool next_chunk_ready() const { return false; }
    // How many times the client sent the request again by itself before this answer (a reused
    // connection that had died): attempts of its own, counted as such.
    virtual std::uint32_t resends() const { return 0; }
};

class BackEnd {
public:
    virtual ~BackEnd() = default;
    // Resolves when the answer's status and headers have arrived.
    virtual boost::asio::awaitable<Expected<std::unique_ptr<BackEndAnswer>, http_client::HttpError>> post(
        OutboundRequest request) = 0;
};

}  // namespace tovarlen
