// An event stream cut into pieces anywhere: the usage the chat stream scanner finds does not depend
// on where the cuts fall (as long as no line outgrows the longest line kept across pieces). The
// first two bytes choose the cuts.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "usage/scanners.hpp"
#include "usage/sse_event_reader.hpp"

namespace {

tovarlen::TokenCounts scan(std::string_view stream, std::size_t stride, std::size_t offset) {
    const auto scanner = tovarlen::make_usage_scanner(tovarlen::Endpoint::Chat, tovarlen::AnswerForm::EventStream);
    tovarlen::TokenCounts found;
    std::size_t at = 0;
    std::size_t next = offset;
    while (at < stream.size()) {
        const std::size_t cut = std::min(stream.size(), std::max(at + 1, next));
        if (const tovarlen::ScanResult result = scanner->feed(stream.substr(at, cut - at)); result.usage) {
            found += *result.usage;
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
    if (stream.size() > tovarlen::SseEventReader::kMaxLine) {
        return 0;
    }
    const auto whole = scan(stream, stream.size() + 1, stream.size());
    if (scan(stream, 1 + data[0] % 64, data[1] % 64) != whole || scan(stream, 1, 0) != whole) {
        std::abort();
    }
    return 0;
}
