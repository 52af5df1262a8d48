#pragma once

#include <string>
#include <vector>

namespace tovarlen::translate {

// A chat-completions event stream of the given events' data, one "data:" line each.
inline std::string chat_stream_of(const std::vector<std::string>& data) {
    std::string stream;
    for (const std::string& d : data) {
        stream += "data: " + d + "\n\n";
    }
    return stream;
}

}  // namespace tovarlen::translate
