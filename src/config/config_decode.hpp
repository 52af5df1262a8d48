#pragma once

#include "config/config.hpp"
#include "config/yaml_document.hpp"

namespace tovarlen {

// Fills a Config from a parsed YAML document, defaults first; checks are not applied here.
Expected<Config, ConfigError> decode_config(const yaml::Document& document);

}  // namespace tovarlen
