#pragma once

#include <string>
#include <string_view>

#include "error/expected.hpp"
#include "types/chat.hpp"

namespace tovarlen {

// Why a request body was refused. `message` already carries the path of the offending value
// (data faults) and " at line L column C".
struct ChatDecodeError {
    enum class Kind {
        Syntax,  // not well-formed JSON, or the body ends early
        Data,    // well-formed JSON that does not fit the request records
    };
    Kind kind;
    std::string message;
};

Expected<ChatCompletionRequest, ChatDecodeError> decode_chat_request(std::string_view body);

// Compact JSON, keys in declaration order, absent optional fields left out.
std::string encode_chat_request(const ChatCompletionRequest& request);

}  // namespace tovarlen
