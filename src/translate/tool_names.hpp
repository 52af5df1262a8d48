#pragma once

// The names a Responses request's tools take at a chat back end, which accepts only names of
// ^[a-zA-Z0-9_-]{1,64}$: a tool of a namespace is "<namespace>__<name>", any other character
// becomes "_", a name too long is cut and given a number, and two tools never share a name. Each
// call the back end makes is named back to its tool.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovarlen::translate {

class ToolNames {
public:
    struct Tool {
        std::string chat_name;
        std::string name;
        std::optional<std::string> space;  // its namespace
        bool custom = false;               // takes free text (one string parameter, "input")
    };

    // The chat name of a tool, made unique among those added before.
    std::string add(std::optional<std::string> space, std::string name, bool custom);
    // The tool a chat name stands for, if any.
    const Tool* find(std::string_view chat_name) const;
    bool empty() const noexcept { return tools_.empty(); }

private:
    std::vector<Tool> tools_;
};

// Whether a name is one a chat back end accepts as it is.
bool is_chat_tool_name(std::string_view name) noexcept;

}  // namespace tovarlen::translate
