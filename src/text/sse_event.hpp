#pragma once

#include <string>
#include <string_view>

namespace tovarlen {

// One server-sent event, "event: <type>\ndata: <data>\n\n", appended to `out`. `data` must hold
// no line break (compact JSON holds none).
inline void append_sse_event(std::string& out, std::string_view type, std::string_view data) {
    out.append("event: ").append(type).append("\ndata: ").append(data).append("\n\n");
}

}  // namespace tovarlen
