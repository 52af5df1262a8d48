#pragma once

#include <string_view>

#include "http_client/header.hpp"

namespace tovarlen::http_client {

struct ResponseHead {
    int status = 0;
    Headers headers;
};

// Collects the status and headers of the final answer from the header lines curl reports, which
// also include interim answers (100 Continue).
class HeadParser {
public:
    // One line as curl hands it over, line ending included.
    void feed(std::string_view line);
    // The blank line of an answer that is not interim has been fed; later lines (trailers) are
    // ignored.
    bool complete() const noexcept { return complete_; }
    const ResponseHead& head() const noexcept { return head_; }
    ResponseHead take_head() { return std::move(head_); }

private:
    bool is_final() const;

    ResponseHead head_;
    bool complete_ = false;
};

}  // namespace tovarlen::http_client
