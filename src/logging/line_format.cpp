#include "logging/line_format.hpp"

#include <iterator>

namespace tovarlen::logging {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

struct LevelStyle {
    std::string_view padded_name;
    std::string_view colour;
};

constexpr LevelStyle kLevelStyles[] = {
    {"TRACE", "\x1b[35m"},  // magenta
    {"DEBUG", "\x1b[34m"},  // blue
    {" INFO", "\x1b[32m"},  // green
    {" WARN", "\x1b[33m"},  // yellow
    {"ERROR", "\x1b[31m"},  // red
};

void append(fmt::memory_buffer& out, std::string_view text) {
    out.append(text.data(), text.data() + text.size());
}

}  // namespace

std::string format_line(const LineFields& fields, bool colour) {
    const LevelStyle& style = kLevelStyles[static_cast<int>(fields.level)];
    const std::string_view open_dim = colour ? kDim : std::string_view{};
    const std::string_view open_level = colour ? style.colour : std::string_view{};
    const std::string_view reset = colour ? kReset : std::string_view{};

    fmt::memory_buffer out;
    append(out, open_dim);
    append_rfc3339(out, fields.time);
    append(out, reset);
    append(out, " ");
    append(out, open_level);
    append(out, style.padded_name);
    append(out, reset);
    append(out, " ");
    if (fields.thread) {
        fmt::format_to(std::back_inserter(out), "ThreadId({:02}) ", *fields.thread);
    }
    append(out, open_dim);
    append(out, fields.target);
    append(out, ":");
    append(out, reset);
    append(out, " ");
    append(out, fields.message);
    append(out, "\n");
    return fmt::to_string(out);
}

bool no_color_requested(const char* no_color_value) noexcept {
    return no_color_value != nullptr && *no_color_value != '\0';
}

}  // namespace tovarlen::logging
