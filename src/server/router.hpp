#pragma once

#include <memory>

#include "http_server/message.hpp"
#include "server/access_policy.hpp"
#include "server/app_state.hpp"

namespace tovarlen {

inline constexpr std::size_t kChatBodyLimit = 2'097'152;

// The four routes, exact paths and every method, with the cross-origin policy on every answer.
// Requests from other origins and for other hosts are refused before any route. One router
// serves each worker, with that worker's back end and counters.
class Router final : public http_server::Service {
public:
    Router(std::shared_ptr<const AppState> state, std::unique_ptr<BackEnd> back_end, Counters::Shard& counters,
           AccessPolicy access)
        : state_(std::move(state)),
          back_end_(std::move(back_end)),
          context_{*state_, *back_end_, counters},
          access_(std::move(access)) {}

    http_server::HeadDecision on_head(const http_server::RequestHead& head) override;
    boost::asio::awaitable<http_server::Response> on_request(http_server::RequestHead head, std::string body) override;
    http_server::Response on_body_too_large(const http_server::RequestHead& head) override;
    http_server::Response on_body_unreadable(const http_server::RequestHead& head, std::string_view reason) override;
    void on_connection_opened() override;
    void on_connection_closed() override;

private:
    std::shared_ptr<const AppState> state_;
    std::unique_ptr<BackEnd> back_end_;
    FlowContext context_;
    AccessPolicy access_;
};

}  // namespace tovarlen
