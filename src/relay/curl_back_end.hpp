#pragma once

#include "config/config.hpp"
#include "http_client/client_settings.hpp"
#include "http_client/http_client.hpp"
#include "relay/back_end.hpp"

namespace tovarlen {

// The back end as the worker's outbound client reaches it.
class CurlBackEnd final : public BackEnd {
public:
    explicit CurlBackEnd(http_client::HttpClient client) : client_(std::move(client)) {}

    boost::asio::awaitable<Expected<std::unique_ptr<BackEndAnswer>, http_client::HttpError>> post(
        OutboundRequest request) override;

private:
    http_client::HttpClient client_;
};

// The limits of each worker's outbound client.
http_client::ClientSettings outbound_client_settings(const ServerConfig& server);

}  // namespace tovarlen
