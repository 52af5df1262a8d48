#pragma once

#include <string>
#include <variant>

#include "error/expected.hpp"

namespace tovarlen::storage {

// Makes `path` and any missing folder above it, each readable by this user alone (0700 whatever
// the umask); folders that exist are left as they are. The error names the folder that could not
// be made and why.
Expected<std::monostate, std::string> make_private_folder(const std::string& path);

}  // namespace tovarlen::storage
