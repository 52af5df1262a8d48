/*
 * Gives each tool a unique name of allowed characters and keeps it beside the original, so that a
 * call can be traced back. add builds the name and asks find whether it is taken. find scans the
 * tools in order and returns a pointer into tools_, so a later add may invalidate it.
 */
#include "translate/tool_names.hpp"

#include <algorithm>

namespace tovarlen::translate {
namespace {

constexpr std::size_t kMaxName = 64;

bool is_name_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

bool is_chat_tool_name(std::string_view name) noexcept {
    return !name.empty() && name.size() <= kMaxName && std::all_of(name.begin(), name.end(), is_name_char);
}

std::string ToolNames::add(std::optional<std::string> space, std::string name, bool custom) {
    std::string wanted = space ? *space + "__" + name : name;
    std::replace_if(wanted.begin(), wanted.end(), [](char c) { return !is_name_char(c); }, '_');
    if (wanted.empty()) {
        wanted = "tool";
    }
    std::string chat_name = wanted.substr(0, kMaxName);
    for (std::size_t n = 2; find(chat_name) != nullptr; ++n) {
        const std::string suffix = "_" + std::to_string(n);
        // The cut makes room for the suffix: of 64 characters, 62 are kept before _2 but 61 before
        // _10.
        chat_name = wanted.substr(0, kMaxName - suffix.size()) + suffix;
    }
    tools_.push_back({std::move(chat_name), std::move(name), std::move(space), custom});
    return tools_.back().chat_name;
}

const ToolNames::Tool* ToolNames::find(std::string_view chat_name) const {
    const auto found =
        std::find_if(tools_.begin(), tools_.end(), [&](const Tool& tool) { return tool.chat_name == chat_name; });
    return found == tools_.end() ? nullptr : &*found;
}

}  // namespace tovarlen::translate
