#pragma once

#include <memory>
#include <string>
#include <vector>

#include "translate/tool_names.hpp"

namespace tovarlen::translate {

// Whether a request's reasoning effort goes to the back end: not where it refused the field.
enum class ReasoningEffort { Sent, LeftOut };

// A request of an agent's protocol as a chat-completions request.
struct TranslatedRequest {
    std::string body;
    bool reasoning_effort = false;     // the body asks for one
    std::vector<std::string> dropped;  // fields and tools left out, for a DEBUG line
    std::vector<std::string> hosted;   // the provider's own tools left out, for a WARN line
    // How the request's tools are named at the back end, to name its calls back (Responses).
    std::shared_ptr<const ToolNames> tool_names;
};

}  // namespace tovarlen::translate
