#pragma once

#include <string>

namespace tovarlen {

// "200 OK", "429 Too Many Requests": the number and its standard reason phrase, for log lines.
std::string status_text(int status);

}  // namespace tovarlen
