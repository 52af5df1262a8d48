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

// Which roles the receiver knows. Local chat templates know four: a developer message goes to
// them as a system message.
enum class RoleSet { Full, LocalModel };

// Compact JSON, keys in declaration order, absent optional fields left out.
std::string encode_chat_request(const ChatCompletionRequest& request, RoleSet roles = RoleSet::Full);

}  // namespace tovarlen
