// An event stream cut into pieces anywhere: the usage the scanner finds does not depend on where
// the cuts fall (as long as no line outgrows the kept tail). The first two bytes choose the cuts.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "usage/sse_usage_scanner.hpp"

namespace {

std::vector<std::pair<std::uint64_t, std::uint64_t>> scan(std::string_view stream, std::size_t stride,
                                                            std::size_t offset) {
    tovarlen::SseUsageScanner scanner;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> found;
    std::size_t at = 0;
    std::size_t next = offset;
    while (at < stream.size()) {
        const std::size_t cut = std::min(stream.size(), std::max(at + 1, next));
        for (const tovarlen::StreamUsage& usage : scanner.feed(stream.substr(at, cut - at))) {
            found.emplace_back(usage.prompt, usage.completion);
        }
        at = cut;
        next += stride;
    }
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
    if (stream.size() > tovarlen::SseUsageScanner::kMaxTail) {
        return 0;
    }
    const auto whole = scan(stream, stream.size() + 1, stream.size());
    if (scan(stream, 1 + data[0] % 64, data[1] % 64) != whole || scan(stream, 1, 0) != whole) {
        std::abort();
    }
    return 0;
}
