#include "translate/json_nesting.hpp"

namespace tovarlen::translate {

void JsonNesting::feed(std::string_view piece) noexcept {
    for (const char c : piece) {
        if (in_string_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                in_string_ = false;
            }
            continue;
        }
        switch (c) {
            case ' ':
            case '\t':
            case '\r':
            case '\n':
                continue;
            case '"':
                in_string_ = true;
                break;
            case '{':
            case '[':
                ++depth_;
                break;
            case '}':
            case ']':
                depth_ -= depth_ > 0 ? 1 : 0;
                break;
            default:
                break;
        }
        started_ = true;
    }
}

}  // namespace tovarlen::translate
