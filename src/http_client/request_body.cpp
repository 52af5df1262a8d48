#include "http_client/request_body.hpp"

#include <algorithm>
#include <cstring>

namespace tovarlen::http_client {

RequestBody::RequestBody(std::string text) : base_(std::make_shared<const std::string>(std::move(text))) {}

RequestBody RequestBody::with_replaced(std::size_t begin, std::size_t end, std::string text) const {
    RequestBody replaced = replacement_ ? RequestBody(this->text()) : *this;
    replaced.begin_ = begin;
    replaced.end_ = end;
    replaced.replacement_ = std::make_shared<const std::string>(std::move(text));
    return replaced;
}

std::size_t RequestBody::size() const noexcept {
    if (!base_) {
        return 0;
    }
    return replacement_ ? base_->size() - (end_ - begin_) + replacement_->size() : base_->size();
}

std::optional<std::string_view> RequestBody::contiguous() const noexcept {
    if (!base_ || replacement_) {
        return std::nullopt;
    }
    return std::string_view(*base_);
}

std::size_t RequestBody::copy(std::size_t offset, std::span<char> out) const noexcept {
    if (!base_) {
        return 0;
    }
    const std::string_view base = *base_;
    const std::string_view parts[] = {
        base.substr(0, replacement_ ? begin_ : base.size()),
        replacement_ ? std::string_view(*replacement_) : std::string_view(),
        replacement_ ? base.substr(end_) : std::string_view(),
    };
    std::size_t copied = 0;
    for (const std::string_view part : parts) {
        if (offset >= part.size()) {
            offset -= part.size();
            continue;
        }
        const std::size_t n = std::min(part.size() - offset, out.size() - copied);
        std::memcpy(out.data() + copied, part.data() + offset, n);
        copied += n;
        offset = 0;
        if (copied == out.size()) {
            break;
        }
    }
    return copied;
}

std::string RequestBody::text() const {
    std::string whole(size(), '\0');
    copy(0, whole);
    return whole;
}

std::string_view RequestBody::whole(std::string& room) const {
    if (const auto text = contiguous()) {
        return *text;
    }
    room = this->text();
    return room;
}

}  // namespace tovarlen::http_client
