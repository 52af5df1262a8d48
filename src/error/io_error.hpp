#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovarlen {

// An operating-system I/O error (with its errno) or one of our own with a kind and a text.
class IoError {
public:
    static IoError from_errno(int code);
    static IoError custom(std::string_view kind_name, std::string message);

    const std::optional<int>& os_code() const noexcept { return os_code_; }
    const std::string& kind_name() const noexcept { return kind_name_; }

    // "Is a directory (os error 21)", or the custom text.
    std::string display() const;
    // `Os { code: 21, kind: IsADirectory, message: "Is a directory" }` or
    // `Custom { kind: InvalidData, error: "..." }`.
    std::string debug() const;

private:
    IoError(std::optional<int> os_code, std::string kind_name, std::string message)
        : os_code_(os_code), kind_name_(std::move(kind_name)), message_(std::move(message)) {}

    std::optional<int> os_code_;
    std::string kind_name_;
    std::string message_;
};

// `text` in double quotes with quotes and backslashes escaped: how diagnostics show strings.
std::string debug_quoted(std::string_view text);

}  // namespace tovarlen
