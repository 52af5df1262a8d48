#include "handlers/chat_flows.hpp"

#include "decide/chat_decision.hpp"
#include "failover/candidates.hpp"
#include "types/chat_codec.hpp"

namespace tovarlen {
namespace {

// The request's own decision first; after a local stream refused as too long for its context, its
// remote fallback; then each fallback model of the configuration, routed as a request naming it.
//
// Later models are decided from the request decoded again: from the first decision's body when
// that is the client's request as it stands (a remote one, encoded again), which is then the one
// copy of the request held; else (the local model's, shaped for it) from the client's own body.
class ChatCandidates final : public Candidates {
public:
    ChatCandidates(const Config& config, ChatCompletionRequest request, ChatCaller caller,
                   std::optional<std::string> body)
        : config_(config), caller_(std::move(caller)) {
        first_ = decide_chat(config, std::move(request), caller_);
        if (!body) {
            return;
        }
        models_ = candidate_models(config.fallbacks, first_->decision.client_model);
        models_.erase(models_.begin());
        if (models_.empty()) {
            return;
        }
        asked_model_ = first_->decision.asked_model;
        const bool as_it_stands = first_->decision.booking.route != Route::Local;
        basis_ = as_it_stands ? first_->decision.request.body : http_client::request_body(std::move(*body));
    }

    std::optional<Decision> next(bool context_refusal) override {
        if (first_) {
            return take(std::move(*std::exchange(first_, std::nullopt)));
        }
        if (context_refusal && fallback_) {
            return decide_fallback(config_, std::move(*std::exchange(fallback_, std::nullopt)), caller_);
        }
        if (next_model_ < models_.size()) {
            const std::string& model = models_[next_model_++];
            // Once the last model is decided, its own body is the one copy of the request held.
            const http_client::RequestBody basis = more() ? basis_ : std::exchange(basis_, {});
            std::string room;
            if (auto request = decode_chat_request(basis.whole(room))) {
                ChatDecision chat = decide_chat_candidate(config_, std::move(*request), caller_, model);
                chat.decision.asked_model = asked_model_;  // the basis may name the model after its alias
                return take(std::move(chat));
            }
        }
        return std::nullopt;
    }

    bool more() const override { return next_model_ < models_.size(); }

private:
    // The decision to try now; a local stream's fallback basis is kept for a refusal of its context.
    Decision take(ChatDecision chat) {
        fallback_ = std::move(chat.fallback);
        return std::move(chat.decision);
    }

    const Config& config_;
    ChatCaller caller_;
    std::optional<ChatDecision> first_;
    http_client::RequestBody basis_;   // what later models are decided from
    std::string asked_model_;          // as the client named it
    std::vector<std::string> models_;  // after the first
    std::size_t next_model_ = 0;
    std::optional<FallbackBasis> fallback_;
};

}  // namespace

boost::asio::awaitable<FlowResult> chat_completions_handler(WorkerContext& context,
                                                            std::unique_ptr<ExchangeRecord> record,
                                                            const http_server::Headers& headers,
                                                            ChatCompletionRequest request, std::optional<std::string> body) {
    ChatCandidates candidates(context.app.config, std::move(request), chat_caller(headers), std::move(body));
    co_return co_await send_and_relay(context, std::move(record), candidates);
}

}  // namespace tovarlen
