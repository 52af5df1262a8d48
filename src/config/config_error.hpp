#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "error/io_error.hpp"

namespace tovarlen {

// A fault of the YAML text: its message (with the path of the key where that helps) and the
// position, lines and columns from 1.
struct YamlError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    std::string display() const;  // "<message> at line L column C"
    std::string debug() const;    // Error("<message>", line: L, column: C)
};

// Why the configuration could not be loaded.
class ConfigError {
public:
    enum class Kind { FileRead, Parse, NotFound, Validation };

    static ConfigError file_read(IoError error) { return ConfigError(std::move(error)); }
    static ConfigError parse(YamlError error) { return ConfigError(std::move(error)); }
    static ConfigError not_found(std::string text) { return ConfigError(Kind::NotFound, std::move(text)); }
    static ConfigError validation(std::string text) { return ConfigError(Kind::Validation, std::move(text)); }

    Kind kind() const noexcept { return kind_; }
    const std::string* text() const noexcept { return std::get_if<std::string>(&payload_); }
    const IoError* io_error() const noexcept { return std::get_if<IoError>(&payload_); }
    const YamlError* yaml_error() const noexcept { return std::get_if<YamlError>(&payload_); }

    std::string display() const;
    // The display text of the cause (the I/O or YAML error), or empty when there is none.
    std::string cause_display() const;
    // Kind name and payload: `Validation("server.bind must not be empty")`.
    std::string debug() const;

private:
    explicit ConfigError(IoError error) : kind_(Kind::FileRead), payload_(std::move(error)) {}
    explicit ConfigError(YamlError error) : kind_(Kind::Parse), payload_(std::move(error)) {}
    ConfigError(Kind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}

    Kind kind_;
    std::variant<std::string, IoError, YamlError> payload_;
};

}  // namespace tovarlen
