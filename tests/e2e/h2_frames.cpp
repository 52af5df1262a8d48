/*
 * Builds raw HTTP/2 frames and HPACK header blocks byte by byte, and splits received bytes back
 * into frame types. A request head is made of indexed and literal fields, both resting on the
 * HPACK integer coding, and becomes a frame's payload through frame().
 */
#include "e2e/h2_frames.hpp"

namespace tovarlen::e2e::h2 {
namespace {

// HPACK integer with an n-bit prefix, the prefix's other bits in `first`.
std::string integer(std::uint8_t first, int prefix_bits, std::size_t value) {
    // A value below the prefix's maximum fits in one byte; others fill the prefix and continue in
    // groups of seven bits, lowest first. With 7 bits, 300 leaves 173 after 127 and gives 7f ad
    // 01. A value equal to the maximum still needs a closing zero byte.
    const std::size_t max_prefix = (1u << prefix_bits) - 1;
    if (value < max_prefix) {
        return std::string(1, static_cast<char>(first | value));
    }
    std::string out(1, static_cast<char>(first | max_prefix));
    value -= max_prefix;
    while (value >= 128) {
        out.push_back(static_cast<char>(value % 128 + 128));
        value /= 128;
    }
    out.push_back(static_cast<char>(value));
    return out;
}

}  // namespace

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
    const std::size_t length = payload.size();
    // Nine header bytes, big-endian: 24-bit length, type, flags, stream. A 300-byte payload has
    // length 00 01 2c; the payload must stay below 2^24 bytes.
    std::string bytes = {
        static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length),
        static_cast<char>(type),         static_cast<char>(flags),       static_cast<char>(stream >> 24),
        static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
    return bytes + payload;
}

std::string settings() {
    return frame(kSettings, 0, 0, "");
}

// Gives nothing unless the bytes end exactly on a frame boundary; empty input gives an empty list.
std::optional<std::vector<int>> frame_types(const std::string& bytes) {
    std::vector<int> types;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 9) {
            return std::nullopt;
        }
        const auto byte = [&](std::size_t i) {
            // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into
            // the length.
            return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + i]));
        };
        const std::size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
        types.push_back(static_cast<int>(byte(3)));
        at += 9 + length;
    }
    // A cut payload leaves `at` past the end: a frame of length 4 needs 13 bytes, so 12 are
    // refused.
    if (at != bytes.size()) {
        return std::nullopt;
    }
    return types;
}

std::string indexed(std::uint8_t index) {
    return integer(0x80, 7, index);
}

// Literal without indexing, value not Huffman-coded, so the peer's dynamic table stays unchanged.
// The index must not be 0, which would announce a spelled-out name.
std::string literal(std::uint8_t name_index, const std::string& value) {
    return integer(0x00, 4, name_index) + integer(0x00, 7, value.size()) + value;
}

std::string request_head(const std::string& method, const std::string& path) {
    // Static table: 1 :authority, 2 :method GET, 3 :method POST, 4 :path, 6 :scheme http,
    // 31 content-type.
    return (method == "GET" ? indexed(2) : indexed(3)) + indexed(6) + literal(4, path) + literal(1, "localhost") +
           literal(31, "application/json");
}

}  // namespace tovarlen::e2e::h2
