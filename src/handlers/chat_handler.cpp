#include "handlers/chat_flows.hpp"

namespace tovarlen {

boost::asio::awaitable<FlowResult> chat_completions_handler(WorkerContext& context, const http_server::Headers& headers,
                                                            ChatCompletionRequest request) {
    const ChatCaller caller = chat_caller(headers);
    context.accounting.request_received();
    ChatDecision chat = decide_chat(context.app.config, std::move(request), caller);
    if (chat.decision.booking.stream) {
        co_return co_await stream_chat_completions(context, std::move(chat), caller);
    }
    co_return co_await relay_whole_answer(context, std::move(chat.decision));
}

}  // namespace tovarlen
