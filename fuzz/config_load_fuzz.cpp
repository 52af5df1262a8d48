// Any text as a configuration file: parsing, decoding and checking never fault and always end.

#include <cstdint>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tovarlen::Config::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
