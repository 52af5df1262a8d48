// An agent's request translated to chat completions, and a whole chat answer translated back: any
// bytes give an error or a JSON object naming the model asked for, and an answer that can be read
// is always one JSON object. The first byte chooses the protocol: Messages or Responses.

#include <boost/json.hpp>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "translate/messages.hpp"
#include "translate/responses.hpp"

namespace {

namespace json = boost::json;
using namespace tovarlen::translate;

void require_object(std::string_view text) {
    boost::system::error_code error;
    const json::value parsed = json::parse(text, error);
    if (error || !parsed.is_object()) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const bool messages = data[0] % 2 == 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto request = messages ? messages_to_chat(body, "the-model") : responses_to_chat(body, "the-model");
    const ToolNames no_tools;
    const ToolNames* tools = &no_tools;
    if (request) {
        boost::system::error_code error;
        const json::value chat = json::parse(request->body, error);
        if (error || !chat.is_object() || chat.as_object().at("model") != "the-model") {
            std::abort();
        }
        if (request->tool_names) {
            tools = request->tool_names.get();
        }
    }
    const auto answer = messages ? chat_to_messages(body, "the-model") : chat_to_response(body, "the-model", *tools);
    if (answer) {
        require_object(*answer);
    }
    return 0;
}
