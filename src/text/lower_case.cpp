#include "text/lower_case.hpp"

#include <algorithm>

#include "text/ascii.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

namespace tovarlen {

void append_lower_case(std::string& out, std::string_view text) {
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        const std::size_t start = out.size();
        out.resize(start + text.size());
        std::transform(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(start), to_lower_ascii);
        return;
    }
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                              nullptr, status);
    if (U_FAILURE(status)) {
        // Only reached for text that is not UTF-8, which the request decoder never lets through.
        out.append(text);
    }
}

}  // namespace tovarlen
