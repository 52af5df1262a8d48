#include "surface/endpoints.hpp"

#include <array>

#include "app/error.hpp"
#include "handlers/chat_flows.hpp"
#include "surface/in_flight.hpp"
#include "surface/info_handlers.hpp"
#include "surface/responses.hpp"
#include "types/chat_codec.hpp"

namespace tovarlen {
namespace {

// The chat endpoint: the body decoded into the chat records (a refusal answered as the HTTP
// framework of the first version answered it), then the handler.
boost::asio::awaitable<http_server::Response> serve_chat(WorkerContext& context, http_server::RequestHead head,
                                                         std::string body) {
    auto request = decode_chat_request(body);
    if (!request) {
        const ChatDecodeError& error = request.error();
        if (error.kind == ChatDecodeError::Kind::Syntax) {
            co_return plain_text_response(400, "Failed to parse the request body as JSON: " + error.message);
        }
        co_return plain_text_response(422, "Failed to deserialize the JSON body into the target type: " + error.message);
    }
    body = std::string();  // the decoded request holds everything now
    InFlight in_flight(context.accounting);
    auto answer = co_await chat_completions_handler(context, head.headers, std::move(*request));
    if (!answer) {
        co_return error_response(answer.error());
    }
    if (answer->stream) {
        answer->stream = std::make_unique<InFlightBody>(std::move(answer->stream), std::move(in_flight));
    }
    co_return std::move(*answer);
}

constexpr std::array kServedPaths = {
    ServedPath{"/v1/chat/completions", "POST", nullptr, &serve_chat},
    ServedPath{"/v1/models", "GET", &models_handler, nullptr},
    ServedPath{"/health", "GET", &health_handler, nullptr},
    ServedPath{"/stats", "GET", &stats_handler, nullptr},
    ServedPath{"/metrics", "GET", &metrics_handler, nullptr},
};

std::string_view path_of(std::string_view target) {
    return target.substr(0, target.find('?'));
}

}  // namespace

std::span<const ServedPath> served_paths() {
    return kServedPaths;
}

const ServedPath* find_served_path(std::string_view target) {
    const std::string_view path = path_of(target);
    for (const ServedPath& served : kServedPaths) {
        if (served.path == path) {
            return &served;
        }
    }
    return nullptr;
}

http_server::Response not_found_response(std::string_view method, std::string_view path) {
    std::string message = "No endpoint at ";
    message.append(method).append(" ").append(path).append("; endpoints served:");
    for (const ServedPath& served : kServedPaths) {
        message.append(" ").append(served.listed_as).append(" ").append(served.path).append(",");
    }
    message.pop_back();
    return json_response(404, error_body("NOT_FOUND", message));
}

}  // namespace tovarlen
