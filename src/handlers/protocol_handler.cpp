#include "handlers/protocol_handler.hpp"

#include "failover/candidates.hpp"
#include "logging/log.hpp"

namespace tovarlen {
namespace {

// The request's own decision, then each fallback model of the configuration, routed as a request
// naming it would be (a model no back end can take on this endpoint is passed over).
class ProtocolCandidates final : public Candidates {
public:
    ProtocolCandidates(const Config& config, Endpoint endpoint, const http_server::RequestHead& head, Decision first,
                       std::optional<std::string> original)
        : config_(config), endpoint_(endpoint), head_(head), first_(std::move(first)), original_(std::move(original)) {
        if (original_) {
            models_ = candidate_models(config.fallbacks, first_->booking.model);
            models_.erase(models_.begin());
        }
    }

    std::optional<Decision> next(bool) override {
        if (first_) {
            return std::exchange(first_, std::nullopt);
        }
        while (next_model_ < models_.size()) {
            const std::string& model = models_[next_model_++];
            auto decision = decide_protocol_candidate(config_, endpoint_, head_, *original_, model);
            if (decision) {
                return std::move(*decision);
            }
            TOVARLEN_LOG_WARN(kServerTarget, "Failover: model={} passed over: {}", model, decision.error().message);
        }
        return std::nullopt;
    }

    bool more() const override { return next_model_ < models_.size(); }

private:
    const Config& config_;
    Endpoint endpoint_;
    const http_server::RequestHead& head_;
    std::optional<Decision> first_;
    std::optional<std::string> original_;  // the client's body, kept when other models may be tried
    std::vector<std::string> models_;      // after the first
    std::size_t next_model_ = 0;
};

}  // namespace

boost::asio::awaitable<ProtocolResult> protocol_handler(WorkerContext& context, Endpoint endpoint,
                                                        const http_server::RequestHead& head, std::string body) {
    const auto arrival = ExchangeRecord::Clock::now();
    const Config& config = context.app.config;
    std::optional<std::string> original;
    if (!config.fallbacks.empty()) {
        original = body;
    }
    auto decision = decide_protocol(config, endpoint, head, std::move(body));
    if (!decision) {
        ExchangeRecord::refused(context, endpoint, decision.error().status, arrival);
        co_return Unexpected{std::move(decision).error()};
    }
    ProtocolCandidates candidates(config, endpoint, head, std::move(*decision), std::move(original));
    auto answer = co_await send_and_relay(
        context, std::make_unique<ExchangeRecord>(context, ExchangeRecord::Clock::now(), config.failover_enabled()),
        candidates);
    if (!answer) {
        co_return Unexpected{ProtocolRefusal{answer.error().status(), answer.error().display()}};
    }
    co_return std::move(*answer);
}

}  // namespace tovarlen
