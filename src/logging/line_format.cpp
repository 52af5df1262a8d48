/*
 * Builds one complete log line in a buffer: time, padded level, optional thread, target and
 * message, ending in a line feed. Colour is only a matter of which strings are inserted, so
 * coloured and plain lines follow the same steps. The message goes through an escaping step that
 * keeps it on a single line.
 */
#include "logging/line_format.hpp"

#include <fmt/compile.h>

#include <algorithm>
#include <iterator>

namespace tovarlen::logging {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

struct LevelStyle {
    std::string_view padded_name;
    std::string_view colour;
};

// Indexed by the numeric value of Level, so the rows must keep the order of that enum.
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

bool is_control(char c) {
    // Where char is signed, bytes of UTF-8 text above 0x7F would be negative and pass as below
    // 0x20 without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

// Control characters from values (a model name with a line feed, a body with terminal escapes)
// are written as escapes, so one event is always one line and nothing reaches the terminal raw.
void append_escaped(fmt::memory_buffer& out, std::string_view text) {
    for (auto control = std::find_if(text.begin(), text.end(), is_control); control != text.end();
         control = std::find_if(text.begin(), text.end(), is_control)) {
        append(out, std::string_view(text.begin(), control));
        switch (*control) {
            case '\n': append(out, "\\n"); break;
            case '\r': append(out, "\\r"); break;
            case '\t': append(out, "\\t"); break;
            // The byte 27, for instance, comes out as the four characters \x1b.
            default: fmt::format_to(std::back_inserter(out), FMT_COMPILE("\\x{:02x}"), static_cast<unsigned char>(*control)); break;
        }
        // The extra 1 drops the control character itself; without it the next search would find it
        // again and the loop would never end.
        text.remove_prefix(static_cast<std::size_t>(control - text.begin()) + 1);
    }
    append(out, text);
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
        // Padded to two digits: 1 shows as 01, while 100 keeps all three.
        fmt::format_to(std::back_inserter(out), FMT_COMPILE("ThreadId({:02}) "), *fields.thread);
    }
    append(out, open_dim);
    append(out, fields.target);
    append(out, ":");
    append(out, reset);
    append(out, " ");
    append_escaped(out, fields.message);
    append(out, "\n");
    return fmt::to_string(out);
}

bool no_color_requested(const char* no_color_value) noexcept {
    return no_color_value != nullptr && *no_color_value != '\0';
}

}  // namespace tovarlen::logging
