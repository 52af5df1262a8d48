#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovarlen {

// Text from a file or a peer made safe to print on a terminal: control bytes (C0, DEL, and the C1
// controls U+0080 to U+009F), bytes that are not valid UTF-8, and the backslash itself are written
// as "\xNN", so that nothing printed can move the cursor, rewrite the screen or forge a line, and
// every escape printed stands for a byte that was there.
std::string terminal_text(std::string_view text);
// The same for text of several lines: each line is made safe, the line feeds between them kept.
std::string terminal_lines(std::string_view text);

// How many columns printable text takes: one per code point (wide characters are not told apart).
std::size_t terminal_width(std::string_view text) noexcept;

}  // namespace tovarlen
