#pragma once

#include "config/config.hpp"
#include "config/yaml_document.hpp"

namespace tovarlen {

struct DecodedConfig {
    Config config;
    // One line per key the schema does not know (ignored), with the closest known key if any.
    std::vector<std::string> unknown_keys;
};

// Fills a Config from a parsed YAML document, defaults first; checks are not applied here.
Expected<DecodedConfig, ConfigError> decode_config(const yaml::Document& document);

}  // namespace tovarlen
