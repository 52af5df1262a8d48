#pragma once

// Short requests made together from a command (init, doctor), outside any worker: each on the
// outbound client, with limits of its own and of the whole run, the answers in the order asked.

#include <chrono>
#include <cstddef>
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

struct FetchLimits {
    std::chrono::milliseconds connect;  // each request's connection
    std::chrono::milliseconds answer;   // each request, whole
    std::chrono::milliseconds run;      // all of them: what is not answered by then is given up
    // Requests open at once to one server: a server with a small listen backlog (5, as Python's
    // http.server has) drops connections past it, which then wait out their connect limit.
    std::size_t per_server = 3;
};

// Every request, those to different servers at once; returns when all are answered or given up. A
// server that lets one request time out is asked nothing more.
std::vector<Fetched> fetch_all(const std::vector<FetchRequest>& requests, const FetchLimits& limits);

}  // namespace tovarlen::probe
