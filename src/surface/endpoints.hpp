#pragma once

// The paths the proxy serves, as one table: how each is matched, which methods it takes, whether
// it reads a JSON body, and what answers it. The router consults nothing else.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "http_server/message.hpp"
#include "app/worker_context.hpp"
#include "types/endpoint.hpp"

namespace tovarlen {

// An endpoint answered from the request head alone.
using HeadHandler = http_server::Response (*)(const AppState& state);
// An endpoint that reads a JSON body first.
using BodyHandler = boost::asio::awaitable<http_server::Response> (*)(WorkerContext& context,
                                                                      http_server::RequestHead head, std::string body);

struct ServedPath {
    std::string_view path;       // matched exactly, letter case included
    bool with_paths_below;       // "/v1/responses" also serves "/v1/responses/compact"
    std::string_view listed_as;  // the method a 404 answer names it with
    HeadHandler answer_from_head = nullptr;
    BodyHandler handle_body = nullptr;  // set when answer_from_head is not
    // The model endpoint it serves, whose requests the usage ledger holds.
    std::optional<Endpoint> endpoint;
    // Relayed byte for byte: it takes POST only, no WebSocket, and the proxy's own refusals take
    // the protocol's error shape. Chat takes every method and answers its refusals in plain text.
    bool relayed = false;
    // The dashboard's: answered by it (see ui/dashboard_paths.hpp), never with cross-origin headers.
    bool dashboard = false;
};

// The entry for a request target's path (its query left aside), or none.
const ServedPath* find_served_path(std::string_view target);

// The 404 answer for a path outside the table: a JSON error naming the method, the path and the
// endpoints served.
http_server::Response not_found_response(std::string_view method, std::string_view path);

}  // namespace tovarlen
