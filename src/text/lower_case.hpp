#pragma once

#include <string>
#include <string_view>

namespace tovarlen {

// Appends `text` (valid UTF-8) lower-cased with the full Unicode mapping, context rules such as
// the Greek final sigma included.
void append_lower_case(std::string& out, std::string_view text);

}  // namespace tovarlen
