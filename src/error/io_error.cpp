/*
 * Builds IoError values from errno codes or from a given kind and text, and renders them for
 * people and for diagnostics. Both factories go through the private constructor, and the optional
 * errno they store or leave empty later decides which form display and debug produce. The message
 * is copied into the object, so nothing points back at the buffer it came from.
 */
#include "error/io_error.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

namespace tovarlen {
namespace {

// EACCES and EPERM share one name, so the kind alone does not tell them apart; the errno kept
// beside it does. The returned view points at a string literal and never dangles.
std::string_view kind_name_of(int code) {
    switch (code) {
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case EADDRINUSE: return "AddrInUse";
        case EADDRNOTAVAIL: return "AddrNotAvailable";
        case EISDIR: return "IsADirectory";
        case ENOTDIR: return "NotADirectory";
        case EEXIST: return "AlreadyExists";
        case ECONNREFUSED: return "ConnectionRefused";
        case ECONNRESET: return "ConnectionReset";
        case ECONNABORTED: return "ConnectionAborted";
        case ENOTCONN: return "NotConnected";
        case EHOSTUNREACH: return "HostUnreachable";
        case ENETUNREACH: return "NetworkUnreachable";
        case ENETDOWN: return "NetworkDown";
        case EPIPE: return "BrokenPipe";
        case EAGAIN: return "WouldBlock";
        case EINVAL: return "InvalidInput";
        case ETIMEDOUT: return "TimedOut";
        case EINTR: return "Interrupted";
        case ENOSPC: return "StorageFull";
        case EROFS: return "ReadOnlyFilesystem";
        case ENOMEM: return "OutOfMemory";
        case EFBIG: return "FileTooLarge";
        case ENAMETOOLONG: return "InvalidFilename";
        case ELOOP: return "FilesystemLoop";
        default: return "Uncategorized";
    }
}

}  // namespace

IoError IoError::from_errno(int code) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not live in `buffer`.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return IoError(code, std::string(kind_name_of(code)), text);
}

IoError IoError::custom(std::string_view kind_name, std::string message) {
    return IoError(std::nullopt, std::string(kind_name), std::move(message));
}

std::string IoError::display() const {
    // With an errno the code follows the text, as in "Is a directory (os error 21)"; a custom
    // error has none and shows its message alone.
    if (os_code_) {
        return message_ + " (os error " + std::to_string(*os_code_) + ")";
    }
    return message_;
}

std::string IoError::debug() const {
    if (os_code_) {
        return "Os { code: " + std::to_string(*os_code_) + ", kind: " + kind_name_ +
               ", message: " + debug_quoted(message_) + " }";
    }
    return "Custom { kind: " + kind_name_ + ", error: " + debug_quoted(message_) + " }";
}

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        // Only quotes and backslashes are escaped, so a"b becomes "a\"b"; control characters and
        // newlines pass through as they are.
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace tovarlen
