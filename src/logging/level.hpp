#pragma once

#include <cstdint>

namespace tovarlen::logging {

// Severity of a log event, least severe first so that "at least this severe" is a comparison.
enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

}  // namespace tovarlen::logging
