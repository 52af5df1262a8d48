#include "usage/sse_usage_scanner.hpp"

#include "usage/token_usage.hpp"

namespace tovarlen {

std::vector<StreamUsage> SseUsageScanner::feed(std::string_view chunk) {
    std::vector<StreamUsage> found;
    // Lines are scanned in place; only a tail that continues a line from the last chunk is joined.
    std::string_view text = chunk;
    if (!tail_.empty()) {
        tail_.append(chunk);
        text = tail_;
    }
    std::size_t position = 0;
    for (std::size_t newline = text.find('\n'); newline != std::string_view::npos;
         newline = text.find('\n', position)) {
        std::string_view line = text.substr(position, newline - position);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        scan_line(line, found);
        position = newline + 1;
    }
    const std::string_view rest = text.substr(position);
    if (rest.size() > kMaxTail) {
        tail_.clear();
    } else if (text.data() == tail_.data()) {
        tail_.erase(0, position);
    } else {
        tail_.assign(rest);
    }
    return found;
}

void SseUsageScanner::scan_line(std::string_view line, std::vector<StreamUsage>& found) const {
    constexpr std::string_view kPrefix = "data: ";
    if (!line.starts_with(kPrefix)) {
        return;
    }
    const std::string_view payload = line.substr(kPrefix.size());
    // Without the bytes "usage", only an escaped key could name it: most events need no parsing.
    if (payload == "[DONE]" || (payload.find("usage") == std::string_view::npos &&
                                payload.find('\\') == std::string_view::npos)) {
        return;
    }
    auto usage = read_token_usage(payload);
    if (!usage || !usage->prompt || !usage->completion) {
        return;
    }
    if (*usage->prompt == 0 && *usage->completion == 0) {
        return;
    }
    found.push_back({*usage->prompt, *usage->completion, usage->cached.value_or(0), std::move(usage->model)});
}

}  // namespace tovarlen
