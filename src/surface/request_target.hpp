#pragma once

// Which request targets the proxy takes at all. A relayed endpoint appends the path below it and
// the query to a back end's base URL, so a path that climbs out of its endpoint, however it is
// spelled, would reach another path of the back end with the configured key. Such targets are
// refused before any endpoint sees them:
//   - a path that is not "/" followed by segments, or has an empty segment ("//"; a final "/" is
//     taken: it climbs nowhere, and names a path that is not served);
//   - a segment that is "." or "..", percent-encoded or not, or is one before a ";" parameter;
//   - a "/" or "\" inside a segment (percent-encoded), a raw "\", a NUL or control byte;
//   - a broken percent-encoding, a byte outside what RFC 3986 lets a path hold, and in the query
//     anything but visible ASCII, a "#" or an encoded control byte.

#include <optional>
#include <string>
#include <string_view>

namespace tovarlen {

// Why the target is refused, or nothing when it is taken.
std::optional<std::string> refusal_of_target(std::string_view target);

}  // namespace tovarlen
