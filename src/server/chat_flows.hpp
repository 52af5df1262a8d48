#pragma once

// The chat-completions paths: the handler that counts and dispatches, the bypass path, the
// non-streaming flow, the local pass-through and the streaming flow.

#include <memory>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "http_server/message.hpp"
#include "server/app_state.hpp"
#include "types/chat.hpp"

namespace tovarlen {

using FlowResult = Expected<http_server::Response, Error>;

boost::asio::awaitable<FlowResult> chat_completions_handler(std::shared_ptr<const AppState> state,
                                                            const http_server::Headers& headers,
                                                            ChatCompletionRequest request);

boost::asio::awaitable<FlowResult> upstream_passthrough(std::shared_ptr<const AppState> state,
                                                        ChatCompletionRequest request,
                                                        std::optional<std::string> client_authorization);

boost::asio::awaitable<FlowResult> non_stream_chat_completions(std::shared_ptr<const AppState> state,
                                                               ChatCompletionRequest request,
                                                               std::optional<std::string> client_authorization);

boost::asio::awaitable<FlowResult> local_llm_passthrough(std::shared_ptr<const AppState> state,
                                                         ChatCompletionRequest request);

boost::asio::awaitable<FlowResult> stream_chat_completions(std::shared_ptr<const AppState> state,
                                                           ChatCompletionRequest request,
                                                           std::optional<std::string> client_authorization);

}  // namespace tovarlen
