#pragma once

// A small file of this user's alone (0600 whatever the umask), written whole: a new one never
// replaces what is there, a replacing one goes in under a temporary name and is renamed over the
// old, so that no reader sees half a file and a link at the path is replaced, not followed.

#include <string>
#include <string_view>
#include <variant>

#include "error/expected.hpp"

namespace tovarlen::storage {

enum class Existing { Keep, Replace };

struct WriteFailure {
    bool exists = false;  // the path was taken and Existing::Keep was asked
    std::string message;  // names the path and why
};

Expected<std::monostate, WriteFailure> write_private_file(const std::string& path, std::string_view text,
                                                          Existing existing);

}  // namespace tovarlen::storage
