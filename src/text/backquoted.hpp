#pragma once

#include <string>
#include <string_view>

namespace tovarlen {

// How decoding messages name a key or a value: between backquotes, "missing field `model`".
inline std::string backquoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.append("`").append(text).append("`");
    return out;
}

}  // namespace tovarlen
