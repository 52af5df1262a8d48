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

// Bytes a back end sends after its "[DONE]": no part of the answer.
inline const std::string kAfterTheEnd = chat_stream_of({R"({"choices":[{"delta":{"content":"late"}}]})"});

}  // namespace tovarlen::translate
