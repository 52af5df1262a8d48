/*
 * Maps request targets to their handlers and runs the model endpoints. kServedPaths is the one
 * table: find_served_path searches it and not_found_response lists it, so an endpoint is added by
 * giving it a row. The chat endpoint decodes its body before its handler runs, while the relayed
 * ones pass the body on as it came. Both hand an exchange record to the handler, and both move
 * their InFlight guard into the answer's stream when there is one.
 */
#include "surface/endpoints.hpp"

#include <array>

#include "app/error.hpp"
#include "handlers/chat_flows.hpp"
#include "handlers/protocol_handler.hpp"
#include "exchange/exchange_record.hpp"
#include "surface/in_flight.hpp"
#include "surface/info_handlers.hpp"
#include "surface/responses.hpp"
#include "types/chat_codec.hpp"
#include "ui/dashboard_paths.hpp"

namespace tovarlen {
namespace {

// The chat endpoint: the body decoded into the chat records (a refusal answered as the HTTP
// framework of the first version answered it), then the handler.
boost::asio::awaitable<http_server::Response> serve_chat(WorkerContext& context, http_server::RequestHead head,
                                                         std::string body) {
    // Made before the body is decoded, so that a refusal can be noted on it with answered_here.
    auto record = std::make_unique<ExchangeRecord>(context, Endpoint::Chat, head.arrival);
    auto request = decode_chat_request(body);
    if (!request) {
        const ChatDecodeError& error = request.error();
        const bool syntax = error.kind == ChatDecodeError::Kind::Syntax;
        record->answered_here(syntax ? 400 : 422);
        if (syntax) {
            co_return plain_text_response(400, "Failed to parse the request body as JSON: " + error.message);
        }
        co_return plain_text_response(422, "Failed to deserialize the JSON body into the target type: " + error.message);
    }
    // The decoded request holds everything now; the body is kept only for other models to try, and
    // otherwise let go of at once rather than with the request.
    std::optional<std::string> kept;
    if (!context.app.config.fallbacks.empty()) {
        kept = std::move(body);
    } else {
        // clear() may keep the string's memory; swapping with an empty temporary gives it back
        // while the request goes on.
        std::string().swap(body);
    }
    // Made only after decoding has succeeded, so a refused body never gets one.
    InFlight in_flight(context.accounting);
    auto answer = co_await chat_completions_handler(context, std::move(record), head.headers, std::move(*request),
                                                    std::move(kept));
    if (!answer) {
        co_return error_response(answer.error());
    }
    if (answer->stream) {
        // The stream is still to be sent when this coroutine returns, so the guard moves into it;
        // left here, it would end too early. For an answer without a stream it ends with the
        // coroutine.
        answer->stream = std::make_unique<InFlightBody>(std::move(answer->stream), std::move(in_flight));
    }
    co_return std::move(*answer);
}

// An endpoint relayed byte for byte; the proxy's own answers take its protocol's error shape.
template <Endpoint kEndpoint>
boost::asio::awaitable<http_server::Response> serve_relayed(WorkerContext& context, http_server::RequestHead head,
                                                            std::string body) {
    InFlight in_flight(context.accounting);
    auto record = std::make_unique<ExchangeRecord>(context, kEndpoint, head.arrival);
    auto answer = co_await protocol_handler(context, std::move(record), head, std::move(body));
    if (!answer) {
        co_return protocol_error_response(kEndpoint, answer.error().status, answer.error().message);
    }
    if (answer->stream) {
        answer->stream = std::make_unique<InFlightBody>(std::move(answer->stream), std::move(in_flight));
    }
    co_return std::move(*answer);
}

// A model endpoint's path, from the endpoint table.
template <Endpoint kEndpoint>
constexpr ServedPath relayed_path() {
    // Each endpoint has its own instance of serve_relayed, so a plain function pointer in the row
    // is enough and the endpoint need not be passed at run time.
    return {row_of(kEndpoint).path, row_of(kEndpoint).with_paths_below, "POST", nullptr, &serve_relayed<kEndpoint>,
            kEndpoint, true};
}

// Searched from the top, and the first match wins. Each row fills one of the two handler slots
// after the method and leaves the other null.
constexpr std::array kServedPaths = {
    ServedPath{row_of(Endpoint::Chat).path, false, "POST", nullptr, &serve_chat, Endpoint::Chat},
    relayed_path<Endpoint::Messages>(),
    relayed_path<Endpoint::CountTokens>(),
    relayed_path<Endpoint::Responses>(),
    relayed_path<Endpoint::Embeddings>(),
    relayed_path<Endpoint::Completions>(),
    ServedPath{"/v1/models", false, "GET", &models_handler, nullptr, std::nullopt},
    ServedPath{"/health", false, "GET", &health_handler, nullptr, std::nullopt},
    ServedPath{"/stats", false, "GET", &stats_handler, nullptr, std::nullopt},
    ServedPath{"/metrics", false, "GET", &metrics_handler, nullptr, std::nullopt},
    ServedPath{"/ui", true, "GET", nullptr, &ui::serve_feed, std::nullopt, false, true},
};

std::string_view path_of(std::string_view target) {
    // Without a "?" find gives npos, and the whole target is the path.
    return target.substr(0, target.find('?'));
}

}  // namespace

// The result points into the static table and stays valid; null means that no row matches. The
// method plays no part in the search.
const ServedPath* find_served_path(std::string_view target) {
    const std::string_view path = path_of(target);
    for (const ServedPath& served : kServedPaths) {
        // A row with paths below it matches only at a slash: "/ui" and "/ui/x" lead to the
        // dashboard, "/uix" does not. The index is in range because an equal path has already
        // matched, so a path that starts with the row's is longer here.
        if (path == served.path ||
            (served.with_paths_below && path.starts_with(served.path) && path[served.path.size()] == '/')) {
            return &served;
        }
    }
    return nullptr;
}

http_server::Response not_found_response(std::string_view method, std::string_view path) {
    std::string message = "No endpoint at ";
    message.append(method).append(" ").append(path).append("; endpoints served:");
    for (const ServedPath& served : kServedPaths) {
        if (served.dashboard) {
            continue;  // the API's endpoints only: the start line names the dashboard
        }
        message.append(" ").append(served.listed_as).append(" ").append(served.path);
        message.append(served.with_paths_below ? "[/...]," : ",");
    }
    // Takes off the comma after the last endpoint listed. There is one to take, since the table
    // holds rows besides the dashboard's.
    message.pop_back();
    return json_response(404, error_body("NOT_FOUND", message));
}

}  // namespace tovarlen
