#pragma once

// HTTP/2 frames written by hand, for traffic no client library would send.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovarlen::e2e::h2 {

inline const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum FrameType : std::uint8_t { kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kGoaway = 0x7, kContinuation = 0x9 };
enum Flag : std::uint8_t { kEndStream = 0x1, kEndHeaders = 0x4 };

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload);

// An empty SETTINGS frame.
std::string settings();

// The types of the frames in `bytes`, or no value when they do not split into whole frames.
std::optional<std::vector<int>> frame_types(const std::string& bytes);

// HPACK pieces: a header of the static table by index, and a literal value for a static name
// (not added to the dynamic table).
std::string indexed(std::uint8_t index);
std::string literal(std::uint8_t name_index, const std::string& value);
// The head of a request to `path`, for host "localhost".
std::string request_head(const std::string& method, const std::string& path);

}  // namespace tovarlen::e2e::h2
