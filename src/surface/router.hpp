#pragma once

#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "http_server/message.hpp"
#include "app/worker_context.hpp"
#include "relay/back_end.hpp"
#include "surface/access_policy.hpp"

namespace tovarlen {

// The served paths of the endpoint table, with the cross-origin policy on every answer. Requests
// from other origins and for other hosts are refused before any endpoint. One router serves each
// worker, with that worker's back end and accounting.
class Router final : public http_server::Service {
public:
    // `connections`: the worker's, which drain when the server stops (none in tests without).
    Router(std::shared_ptr<const AppState> state, std::unique_ptr<BackEnd> back_end, Accounting& accounting,
           Ledger::Shard* ledger, AccessPolicy access, http_server::ConnectionSet* connections = nullptr);

    http_server::HeadDecision on_head(const http_server::RequestHead& head) override;
    boost::asio::awaitable<http_server::Response> on_request(http_server::RequestHead head, std::string body) override;
    http_server::Response on_body_too_large(const http_server::RequestHead& head) override;
    http_server::Response on_body_unreadable(const http_server::RequestHead& head, std::string_view reason) override;
    void on_connection_opened() override;
    void on_connection_closed() override;

private:
    // A target that could climb out of its endpoint (see request_target.hpp): in the protocol's
    // shape when it names a model endpoint, else in the proxy's own.
    http_server::Response target_refusal(const http_server::RequestHead& head, const std::string& reason);
    // A body refused before it was read whole: in the protocol's shape on a relayed endpoint,
    // plain text on chat.
    http_server::Response body_refusal(const http_server::RequestHead& head, int status, std::string message);

    std::shared_ptr<const AppState> state_;
    std::unique_ptr<BackEnd> back_end_;
    WorkerContext context_;
    AccessPolicy access_;
    std::size_t body_limit_;
};

}  // namespace tovarlen
