#pragma once

// A request body shared by everything that sends or keeps it (every attempt of a request, each
// candidate's decision, the transfer on the wire): the text is made once and never copied. A
// candidate that names another model is the same text with the model's span replaced, sent from
// the shared text around it.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovarlen::http_client {

class RequestBody {
public:
    RequestBody() = default;  // none: a request without a body
    explicit RequestBody(std::string text);

    // The same text with [begin, end) replaced by `text`; a body with a replacement already is put
    // together first.
    RequestBody with_replaced(std::size_t begin, std::size_t end, std::string text) const;

    explicit operator bool() const noexcept { return base_ != nullptr; }
    std::size_t size() const noexcept;
    // The text when nothing of it is replaced: sent from where it is.
    std::optional<std::string_view> contiguous() const noexcept;
    // The bytes from `offset` on, as many as `out` holds: how many were copied.
    std::size_t copy(std::size_t offset, std::span<char> out) const noexcept;
    // The whole text, put together.
    std::string text() const;
    // The whole text in one piece: where it stands when it is one, else put together in `room`.
    std::string_view whole(std::string& room) const;

private:
    std::shared_ptr<const std::string> base_;
    std::size_t begin_ = 0;  // of the replaced span
    std::size_t end_ = 0;
    std::shared_ptr<const std::string> replacement_;
};

inline RequestBody request_body(std::string text) {
    return RequestBody(std::move(text));
}

}  // namespace tovarlen::http_client
