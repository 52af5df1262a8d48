#pragma once

// Where a chat request goes: the bypass path, the local model (named, or a short question cut to
// the local budget) or the remote upstream of its model, each as a decision the relay carries out.

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "decide/decision.hpp"
#include "http_server/message.hpp"
#include "types/chat.hpp"

namespace tovarlen {

// What a chat decision takes from the request's headers.
struct ChatCaller {
    std::optional<std::string> authorization;  // the client's own, if usable
    bool bypass = false;                        // the bypass header says "true"
};

ChatCaller chat_caller(const http_server::Headers& headers);

// What a fallback after a local stream's refusal starts from: the request as it went to the local
// model, and the client's messages when shaping replaced them (otherwise the request holds them).
struct FallbackBasis {
    ChatCompletionRequest request;
    std::optional<std::vector<ChatMessage>> client_messages;
    std::string model;        // the client's model name, after any alias
    std::string asked_model;  // before it
};

struct ChatDecision {
    Decision decision;
    // Set for a stream sent to the local model, which may refuse it as too long.
    std::optional<FallbackBasis> fallback;
};

// Classifies, routes and shapes the request, and encodes what goes out.
ChatDecision decide_chat(const Config& config, ChatCompletionRequest request, const ChatCaller& caller);

// The same for a later candidate of the request: `model` in place of the client's (which stays the
// asked model), routed as a request naming it would be, without the request's own lines.
ChatDecision decide_chat_candidate(const Config& config, ChatCompletionRequest request, const ChatCaller& caller,
                                   std::string_view model);

// The local model refused the conversation as too long: the client's own request, under its own
// model name, to the remote upstream of that model.
Decision decide_fallback(const Config& config, FallbackBasis basis, const ChatCaller& caller);

}  // namespace tovarlen
