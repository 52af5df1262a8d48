#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/expected.hpp"
#include "http_client/client_settings.hpp"
#include "http_client/header.hpp"
#include "http_client/request_body.hpp"
#include "http_client/http_error.hpp"

namespace boost::asio {
class io_context;
}

namespace tovarlen::http_client {

namespace detail {
class CurlMulti;
class Transfer;
}  // namespace detail

// An answer whose status line and headers have arrived; its body is read through it. Dropping it
// cancels the transfer at once and closes its connection if the body was not read to the end.
// Used on the client's worker thread only, like the client.
class Response {
public:
    Response(Response&&) noexcept = default;
    Response& operator=(Response&&) noexcept = default;
    ~Response();

    int status() const noexcept { return status_; }
    // In the order received, repeated headers kept.
    const Headers& headers() const noexcept { return headers_; }
    // The first header of that name, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;

    // What a whole answer may hold: a longer one is a body error, its connection closed.
    static constexpr std::size_t kMaxWholeBody = 64 * 1024 * 1024;

    // The rest of the body in one string, at most `limit` bytes of it.
    boost::asio::awaitable<Expected<std::string, HttpError>> read_all(std::size_t limit = kMaxWholeBody);
    // The next piece of the body exactly as it arrived, or no value at its end. At most two pieces
    // wait in memory: the transfer pauses until the reader asks again.
    boost::asio::awaitable<Expected<std::optional<std::string>, HttpError>> next_chunk();
    // Whether next_chunk would complete without waiting.
    bool next_chunk_ready() const noexcept;
    // How many times curl sent the request again by itself (see TransferState::resends).
    std::uint32_t resends() const noexcept;

private:
    friend class HttpClient;
    Response(std::shared_ptr<detail::Transfer> transfer, int status, Headers headers);

    std::shared_ptr<detail::Transfer> transfer_;
    int status_;
    Headers headers_;
};

// The outbound HTTP client of one worker: copies are handles to one client with one connection
// pool, used only on the one thread that runs its io_context (each worker has its own).
class HttpClient {
public:
    static Expected<HttpClient, HttpError> create(boost::asio::io_context& io, ClientSettings settings);

    // POSTs a JSON body; resolves when the final answer's status line and headers have arrived.
    // With a first-byte limit, an answer that has not begun within it (see TransferState::begin)
    // fails as a time-out.
    // The body is sent from where it is, and let go of when the transfer ends.
    boost::asio::awaitable<Expected<Response, HttpError>> post(
        std::string url, RequestBody body, Headers headers, TimeLimit limit = TimeLimit::WholeRequest,
        std::optional<std::chrono::milliseconds> first_byte_limit = std::nullopt) const;

    boost::asio::awaitable<Expected<Response, HttpError>> post(
        std::string url, std::string body, Headers headers, TimeLimit limit = TimeLimit::WholeRequest,
        std::optional<std::chrono::milliseconds> first_byte_limit = std::nullopt) const {
        return post(std::move(url), request_body(std::move(body)), std::move(headers), limit, first_byte_limit);
    }

    // GETs a URL (a back end's model list, its version), like post.
    boost::asio::awaitable<Expected<Response, HttpError>> get(std::string url, Headers headers) const;

private:
    explicit HttpClient(std::shared_ptr<detail::CurlMulti> multi);
    boost::asio::awaitable<Expected<Response, HttpError>> send(std::string url, RequestBody body,
                                                               Headers headers, TimeLimit limit,
                                                               std::optional<std::chrono::milliseconds> first_byte_limit) const;

    std::shared_ptr<detail::CurlMulti> multi_;
};

}  // namespace tovarlen::http_client
