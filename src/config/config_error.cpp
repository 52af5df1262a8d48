/*
 * Renders configuration errors as text in two styles: a readable sentence, and a structural form
 * that names the kind and quotes the payload. ConfigError chooses the wording by kind and leaves
 * the details to the I/O or YAML error it holds.
 */
#include "config/config_error.hpp"

namespace tovarlen {

std::string YamlError::display() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string YamlError::debug() const {
    return "Error(" + debug_quoted(message) + ", line: " + std::to_string(line) +
           ", column: " + std::to_string(column) + ")";
}

std::string ConfigError::display() const {
    switch (kind_) {
        case Kind::FileRead:
            // Dereferenced without a test because the constructors set the kind and its matching
            // payload together; a new kind must keep that pairing.
            return "Failed to read configuration file: " + io_error()->display();
        case Kind::Parse:
            return "Failed to parse configuration: " + yaml_error()->display();
        case Kind::NotFound:
            return "Configuration file not found: " + *text();
        case Kind::Validation:
            break;
    }
    return "Invalid configuration: " + *text();
}

std::string ConfigError::cause_display() const {
    if (const IoError* io = io_error()) {
        return io->display();
    }
    if (const YamlError* yaml = yaml_error()) {
        return yaml->display();
    }
    // NotFound and Validation carry only text, with no underlying error.
    return {};
}

std::string ConfigError::debug() const {
    switch (kind_) {
        case Kind::FileRead:
            return "FileRead(" + io_error()->debug() + ")";
        case Kind::Parse:
            return "Parse(" + yaml_error()->debug() + ")";
        case Kind::NotFound:
            return "NotFound(" + debug_quoted(*text()) + ")";
        case Kind::Validation:
            break;
    }
    return "Validation(" + debug_quoted(*text()) + ")";
}

}  // namespace tovarlen
