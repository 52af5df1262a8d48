#pragma once

// The chat-completions paths: the handler that counts and dispatches, the bypass path, the
// non-streaming flow, the local pass-through and the streaming flow. Each works on its worker's
// FlowContext, which the Router keeps for the worker's whole life.

#include <optional>
#include <string>

#include "http_server/message.hpp"
#include "server/app_state.hpp"
#include "server/exchange.hpp"
#include "types/chat.hpp"

namespace tovarlen {

boost::asio::awaitable<FlowResult> chat_completions_handler(FlowContext& context, const http_server::Headers& headers,
                                                            ChatCompletionRequest request);

boost::asio::awaitable<FlowResult> upstream_passthrough(FlowContext& context, ChatCompletionRequest request,
                                                        std::optional<std::string> client_authorization);

boost::asio::awaitable<FlowResult> non_stream_chat_completions(FlowContext& context, ChatCompletionRequest request,
                                                               std::optional<std::string> client_authorization);

boost::asio::awaitable<FlowResult> local_llm_passthrough(FlowContext& context, ChatCompletionRequest request);

boost::asio::awaitable<FlowResult> stream_chat_completions(FlowContext& context, ChatCompletionRequest request,
                                                           std::optional<std::string> client_authorization);

}  // namespace tovarlen
