#pragma once

// Keys kept out of the configuration file: an upstream's api_key_env names the environment
// variable that holds its key, read once at start.

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "config/config_error.hpp"
#include "error/expected.hpp"

namespace tovarlen {

// Whether a name can be an environment variable's: letters, digits and "_", not starting with a digit.
bool is_environment_name(std::string_view name) noexcept;

enum class KeyVariable { Set, Unset, Empty };
KeyVariable key_variable(const std::string& name);

// Each upstream's api_key_env read into its api_key. The first variable that is unset or empty is
// an error that names it, never a value.
Expected<std::monostate, ConfigError> resolve_api_keys(Config& config);

}  // namespace tovarlen
