#pragma once

// Reading a file of lines that someone else may have put in place: only a regular file is read
// (a FIFO, a device or a symbolic link is refused at once, never waited on or followed), a line
// at a time through a fixed buffer, so that a file of any size, or one line of any length, costs
// the same memory.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "error/expected.hpp"

namespace tovarlen::storage {

struct LinesRead {
    std::uint64_t long_lines = 0;  // longer than the bound, skipped whole
    bool unended_last_line = false;  // bytes after the last newline (a line cut short), not handed on
};

// Hands each line of `path` without its newline to `on_line`, in order, skipping lines of more
// than `max_line_bytes`. The error names the file and why it was not read.
Expected<LinesRead, std::string> read_lines(const std::string& path, std::size_t max_line_bytes,
                                            const std::function<void(std::string_view line)>& on_line);

}  // namespace tovarlen::storage
