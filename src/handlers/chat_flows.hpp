#pragma once

// The chat-completions endpoint: the handler that counts, decides and relays, and the streaming
// flow with its fallback. Each works on its worker's context, which the router keeps for the
// worker's whole life.

#include "decide/chat_decision.hpp"
#include "http_server/message.hpp"
#include "relay/relay.hpp"
#include "types/chat.hpp"

namespace tovarlen {

boost::asio::awaitable<FlowResult> chat_completions_handler(WorkerContext& context, const http_server::Headers& headers,
                                                            ChatCompletionRequest request);

// A streamed answer, and the remote fallback when the local model refuses the conversation as
// too long.
boost::asio::awaitable<FlowResult> stream_chat_completions(WorkerContext& context, ChatDecision chat,
                                                           const ChatCaller& caller);

}  // namespace tovarlen
