/*
 * Fits the outbound HTTP client to the interface the relay sends and reads through. A post waits
 * for the response, then hands back an answer that owns it; status, headers and body reads go
 * straight to that response, and a failed post gives back the client's own error. The time limits
 * for such a client are put together here too.
 */
#include "relay/curl_back_end.hpp"

#include <chrono>

namespace tovarlen {
namespace {

class CurlAnswer final : public BackEndAnswer {
public:
    explicit CurlAnswer(http_client::Response response) : response_(std::move(response)) {}

    int status() const override { return response_.status(); }
    const http_client::Headers& headers() const override { return response_.headers(); }
    boost::asio::awaitable<Expected<std::string, http_client::HttpError>> read_all(std::size_t limit) override {
        return response_.read_all(limit);
    }
    boost::asio::awaitable<Expected<std::optional<std::string>, http_client::HttpError>> next_chunk() override {
        return response_.next_chunk();
    }
    bool next_chunk_ready() const override { return response_.next_chunk_ready(); }
    std::uint32_t resends() const override { return response_.resends(); }

private:
    // Held by value, so dropping the answer destroys the response with it.
    http_client::Response response_;
};

}  // namespace

boost::asio::awaitable<Expected<std::unique_ptr<BackEndAnswer>, http_client::HttpError>> CurlBackEnd::post(
    OutboundRequest request) {
    // The attempt loop sets first_byte_limit when failover is on and another attempt is still
    // possible.
    auto response = co_await client_.post(std::move(request.url), std::move(request.body), std::move(request.headers),
                                          request.limit, request.first_byte_limit);
    if (!response) {
        co_return Unexpected{std::move(response).error()};
    }
    co_return std::unique_ptr<BackEndAnswer>(std::make_unique<CurlAnswer>(std::move(*response)));
}

http_client::ClientSettings outbound_client_settings(const ServerConfig& server) {
    http_client::ClientSettings settings{};
    settings.request_timeout = http_client::seconds_limit(server.upstream_timeout_secs);
    // Unlike the request timeout above, these limits are fixed and do not follow the
    // configuration.
    settings.connect_timeout = std::chrono::seconds(10);
    settings.pool_idle_timeout = std::chrono::seconds(30);
    settings.tcp_keepalive = std::chrono::seconds(15);
    return settings;
}

}  // namespace tovarlen
