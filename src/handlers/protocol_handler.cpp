#include "handlers/protocol_handler.hpp"

#include "failover/candidates.hpp"
#include "logging/log.hpp"

namespace tovarlen {
namespace {

// The request's own decision, then each fallback model of the configuration, routed as a request
// naming it would be (a model no back end can take on this endpoint is passed over). The client's
// body is kept (shared with the decisions, never copied) only while another decision may need it.
class ProtocolCandidates final : public Candidates {
public:
    ProtocolCandidates(const AppState& app, Endpoint endpoint, const http_server::RequestHead& head, Decision first,
                       http_client::RequestBody original, std::optional<ChatTranslationMade> made)
        : app_(app),
          endpoint_(endpoint),
          head_(head),
          first_(std::move(first)),
          original_(std::move(original)),
          made_(std::move(made)) {
        current_model_ = first_->booking.model;
        if (original_) {
            models_ = candidate_models(app.config.fallbacks, first_->booking.model);
            models_.erase(models_.begin());
        }
    }

    std::optional<Decision> next(bool) override {
        if (first_) {
            return std::exchange(first_, std::nullopt);
        }
        while (next_model_ < models_.size()) {
            current_model_ = models_[next_model_++];
            if (auto decision = decide(current_model_)) {
                return decision;
            }
        }
        return std::nullopt;
    }

    bool can_decide_again() const override { return static_cast<bool>(original_); }
    std::optional<Decision> again() override { return original_ ? decide(current_model_) : std::nullopt; }

    bool more() const override { return next_model_ < models_.size(); }

private:
    std::optional<Decision> decide(const std::string& model) {
        auto decision = decide_protocol_candidate(app_.config, *app_.gaps, endpoint_, head_, original_, model, made_);
        if (!decision) {
            TOVARLEN_LOG_WARN(kServerTarget, "Failover: model={} passed over: {}", model, decision.error().message);
            return std::nullopt;
        }
        return std::move(*decision);
    }

    const AppState& app_;
    Endpoint endpoint_;
    const http_server::RequestHead& head_;
    std::optional<Decision> first_;
    http_client::RequestBody original_;  // the client's body, kept when another decision may need it
    std::optional<ChatTranslationMade> made_;  // its chat translation, once one is made
    std::string current_model_;
    std::vector<std::string> models_;  // after the first
    std::size_t next_model_ = 0;
};

// Whether the back end, sent a protocol it has not yet been seen to speak, could answer 404, so that
// the request goes again translated.
bool may_be_sent_again_translated(const AppState& app, Endpoint endpoint, const Decision& decision) {
    return row_of(endpoint).translatable && !app.gaps->proven(decision.back_end, row_of(endpoint).protocol);
}

// A token count for a back end that speaks only chat completions, which has no such endpoint:
// about one token for every four bytes of the request.
http_server::Response estimated_token_count(std::size_t body_bytes) {
    http_server::Response response;
    response.headers.push_back({"content-type", "application/json"});
    response.body = R"({"input_tokens":)" + std::to_string((body_bytes + 3) / 4) + "}";
    return response;
}

}  // namespace

boost::asio::awaitable<ProtocolResult> protocol_handler(WorkerContext& context, std::unique_ptr<ExchangeRecord> record,
                                                        const http_server::RequestHead& head, std::string body) {
    const AppState& app = context.app;
    const Endpoint endpoint = record->endpoint();
    // Held once, by the decisions that send it and by the candidates that may decide again.
    http_client::RequestBody received = http_client::request_body(std::move(body));
    std::optional<ChatTranslationMade> made;
    auto decision = decide_protocol(app.config, *app.gaps, endpoint, head, received, made);
    if (!decision) {
        record->answered_here(decision.error().status);
        co_return Unexpected{std::move(decision).error()};
    }
    if (decision->translation && endpoint == Endpoint::CountTokens) {
        record->answered_here(200);
        co_return estimated_token_count(received.size());
    }
    // Other models, and the same one translated or without a refused field, decide from the
    // client's own body.
    const bool decides_again = !app.config.fallbacks.empty() ||
                               (decision->translation && decision->translation->reasoning_effort) ||
                               (!decision->translation && may_be_sent_again_translated(app, endpoint, *decision));
    if (!decides_again) {
        received = {};  // the decision holds what goes out
        made.reset();
    }
    ProtocolCandidates candidates(app, endpoint, head, std::move(*decision), std::move(received), std::move(made));
    auto answer = co_await send_and_relay(context, std::move(record), candidates);
    if (!answer) {
        co_return Unexpected{ProtocolRefusal{answer.error().status(), answer.error().display()}};
    }
    co_return std::move(*answer);
}

}  // namespace tovarlen
