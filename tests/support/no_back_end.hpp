#pragma once

#include "relay/back_end.hpp"

namespace tovarlen::testing {

// A back end that no request reaches: every send fails to connect.
class NoBackEnd final : public BackEnd {
public:
    boost::asio::awaitable<Expected<std::unique_ptr<BackEndAnswer>, http_client::HttpError>> post(OutboundRequest) override {
        co_return Unexpected{http_client::HttpError(http_client::HttpError::Kind::Connect, "", {})};
    }
};

}  // namespace tovarlen::testing
