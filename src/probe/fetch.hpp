#pragma once

// Short requests made all at once from a command (init, doctor), outside any worker: each on the
// outbound client, with a limit of its own, the answers in the order asked.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "http_client/header.hpp"

namespace tovarlen::probe {

struct FetchRequest {
    std::string url;
    std::optional<std::string> body;  // a POST of this JSON; a GET without
    http_client::Headers headers;
};

struct Fetched {
    std::optional<int> status;  // none when no answer came
    std::string body;           // the answer's first kMaxFetchedBody bytes
    std::string error;          // why no answer came
    std::chrono::milliseconds took{0};
};

inline constexpr std::size_t kMaxFetchedBody = 4 * 1024 * 1024;

// Every request at once, each within `limit` (connecting within `connect_limit`).
std::vector<Fetched> fetch_all(const std::vector<FetchRequest>& requests, std::chrono::milliseconds limit,
                               std::chrono::milliseconds connect_limit);

}  // namespace tovarlen::probe
