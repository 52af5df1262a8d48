/*
 * Fills in upstream keys from the environment. Each variable is first classed as unset, empty or
 * set, and only a set one is copied into the configuration; the first of the others ends the pass
 * with an error.
 */
#include "config/api_keys.hpp"

#include <algorithm>
#include <cstdlib>

namespace tovarlen {

bool is_environment_name(std::string_view name) noexcept {
    const auto allowed = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    };
    // The emptiness test comes first, so name[0] is read only when there is one. "_K1" passes,
    // "1K" does not.
    return !name.empty() && !(name[0] >= '0' && name[0] <= '9') && std::all_of(name.begin(), name.end(), allowed);
}

KeyVariable key_variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return KeyVariable::Unset;
    }
    return value[0] == '\0' ? KeyVariable::Empty : KeyVariable::Set;
}

// Changes config in place: upstreams before the failing one keep the keys already read, so a
// config that came back with an error is only partly resolved.
Expected<std::monostate, ConfigError> resolve_api_keys(Config& config) {
    for (UpstreamConfig& upstream : config.upstreams) {
        if (!upstream.api_key_env) {
            continue;
        }
        const std::string& name = *upstream.api_key_env;
        switch (key_variable(name)) {
            case KeyVariable::Unset:
                return Unexpected{ConfigError::validation("upstreams[" + upstream.name + "].api_key_env names " + name +
                                                          ", which is not set in tovarlen's environment")};
            case KeyVariable::Empty:
                return Unexpected{ConfigError::validation("upstreams[" + upstream.name + "].api_key_env names " + name +
                                                          ", which is empty in tovarlen's environment")};
            case KeyVariable::Set:
                // The value is not null here, as key_variable has just found it set. It replaces
                // any api_key the upstream already had.
                upstream.api_key = std::getenv(name.c_str());
                break;
        }
    }
    return std::monostate{};
}

}  // namespace tovarlen
