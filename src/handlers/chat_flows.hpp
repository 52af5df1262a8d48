#pragma once

// The chat-completions endpoint: count, decide and relay, whole or streamed, with the remote
// fallback of a local stream refused as too long and, when configured, the request's other
// candidates.

#include <optional>
#include <string>

#include "app/worker_context.hpp"
#include "http_server/message.hpp"
#include "relay/relay.hpp"
#include "types/chat.hpp"

namespace tovarlen {

// `body`: the request as it came, kept when other models may be tried (each decodes it afresh).
boost::asio::awaitable<FlowResult> chat_completions_handler(WorkerContext& context,
                                                            std::unique_ptr<ExchangeRecord> record,
                                                            const http_server::Headers& headers,
                                                            ChatCompletionRequest request,
                                                            std::optional<std::string> body = std::nullopt);

}  // namespace tovarlen
