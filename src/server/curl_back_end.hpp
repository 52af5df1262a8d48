#pragma once

#include "http_client/http_client.hpp"
#include "server/back_end.hpp"

namespace tovarlen {

// The back end as the worker's outbound client reaches it.
class CurlBackEnd final : public BackEnd {
public:
    explicit CurlBackEnd(http_client::HttpClient client) : client_(std::move(client)) {}

    boost::asio::awaitable<Expected<std::unique_ptr<BackEndAnswer>, http_client::HttpError>> post(
        BackEndRequest request) override;

private:
    http_client::HttpClient client_;
};

}  // namespace tovarlen
