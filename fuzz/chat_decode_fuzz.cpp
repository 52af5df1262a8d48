// Any body into the chat request decoder: it never faults, and whatever it accepts encodes to JSON
// that decodes again to the same request (the encoding is a fixed point).

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "types/chat_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tovarlen;
    auto decoded = decode_chat_request(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!decoded) {
        return 0;
    }
    const std::string encoded = encode_chat_request(*decoded);
    auto again = decode_chat_request(encoded);
    if (!again || encode_chat_request(*again) != encoded) {
        std::abort();
    }
    encode_chat_request(*decoded, RoleSet::LocalModel);
    return 0;
}
