#include "handlers/protocol_handler.hpp"

namespace tovarlen {

boost::asio::awaitable<ProtocolResult> protocol_handler(WorkerContext& context, Endpoint endpoint,
                                                        const http_server::RequestHead& head, std::string body) {
    const auto arrival = UsageRecord::Clock::now();
    auto decision = decide_protocol(context.app.config, endpoint, head, std::move(body));
    if (!decision) {
        UsageRecord::refused(context, endpoint, decision.error().status, arrival);
        co_return Unexpected{std::move(decision).error()};
    }
    context.accounting.request_received();
    auto answer = co_await relay_as_it_comes(context, std::move(*decision));
    if (!answer) {
        co_return Unexpected{ProtocolRefusal{answer.error().status(), answer.error().display()}};
    }
    co_return std::move(*answer);
}

}  // namespace tovarlen
