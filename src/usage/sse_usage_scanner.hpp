#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovarlen {

struct StreamUsage {
    std::uint64_t prompt = 0;
    std::uint64_t completion = 0;
    std::uint64_t cached = 0;            // of the prompt tokens
    std::optional<std::string> model;  // the event's top-level "model"
};

// Reads the server-sent-event lines of a relayed stream on the side, chunk by chunk, and finds the
// token usage that "data: " events carry. Only the unfinished last line is kept between chunks.
class SseUsageScanner {
public:
    static constexpr std::size_t kMaxTail = 65'536;

    // The usage of every complete event line in `chunk` (with the tail before it) that carries both
    // counts, not both 0.
    std::vector<StreamUsage> feed(std::string_view chunk);

    std::size_t tail_size() const noexcept { return tail_.size(); }

private:
    void scan_line(std::string_view line, std::vector<StreamUsage>& found) const;

    std::string tail_;
};

}  // namespace tovarlen
