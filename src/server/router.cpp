/*
 * Turns the HTTP requests of one worker into responses. on_head settles what it can from the head
 * alone (refusals, preflight, the information paths, unknown paths, a wrong content type) and lets
 * only a chat request go on to its body, with kChatBodyLimit as the limit. on_request then decodes
 * that body, runs the chat flow and makes a response of its result or error. The connection hooks
 * and InFlight keep their metrics in the worker's own counter shard.
 */
#include "server/router.hpp"

#include <utility>

#include "error/io_error.hpp"
#include "logging/log.hpp"
#include "server/chat_flows.hpp"
#include "server/info_handlers.hpp"
#include "server/responses.hpp"
#include "types/chat_codec.hpp"

namespace tovarlen {
namespace {

constexpr std::string_view kChatPath = "/v1/chat/completions";

std::string_view path_of(std::string_view target) {
    // "/stats?x=1" gives "/stats"; without a '?', find returns npos and substr keeps the whole
    // target.
    return target.substr(0, target.find('?'));
}

http_server::Response with_cors(http_server::Response response) {
    add_cors_headers(response.headers);
    return response;
}

// Counts a chat request as in flight from its start until its answer, a stream included, is over.
class InFlight {
public:
    // Only a pointer to the shard is kept, so the shard must outlive the answer, its stream
    // included.
    explicit InFlight(Counters::Shard& counters) : counters_(&counters) {
        counters.measure([](Metrics& metrics) { metrics.request_started(); });
    }
    // Leaves the source with a null pointer, so only the last holder counts the end; otherwise one
    // request would end twice.
    InFlight(InFlight&& other) noexcept : counters_(std::exchange(other.counters_, nullptr)) {}
    InFlight& operator=(InFlight&&) = delete;
    ~InFlight() {
        if (counters_ != nullptr) {
            counters_->measure([](Metrics& metrics) { metrics.request_ended(); });
        }
    }

private:
    Counters::Shard* counters_;
};

// A streamed answer that keeps its request in flight until it is over.
class InFlightBody final : public http_server::BodyStream {
public:
    InFlightBody(std::unique_ptr<http_server::BodyStream> inner, InFlight in_flight)
        : inner_(std::move(inner)), in_flight_(std::move(in_flight)) {}

    boost::asio::awaitable<Expected<std::optional<std::string>, http_server::BodyBroken>> next() override {
        // Hands on the inner stream's awaitable as it is, so no further coroutine is created for
        // each piece.
        return inner_->next();
    }
    bool next_ready() const override { return inner_->next_ready(); }

private:
    std::unique_ptr<http_server::BodyStream> inner_;
    InFlight in_flight_;
};

http_server::Response not_found() {
    http_server::Response response;
    response.status = 404;
    return response;
}

}  // namespace

http_server::HeadDecision Router::on_head(const http_server::RequestHead& head) {
    // Runs before everything else, so preflight and health requests are refused too. The target
    // and the refused value come from the client, which is why the log shows them through
    // debug_quoted.
    if (auto refusal = check_access(head, access_)) {
        const bool origin = refusal->reason == AccessRefusal::Reason::Origin;
        TOVARLEN_LOG_WARN("tovarlen::server", "Refused {} {}: {} {} is not allowed (see server.{})", head.method,
                          debug_quoted(head.target), origin ? "origin" : "host", debug_quoted(refusal->value),
                          origin ? "allowed_origins" : "allowed_hosts");
        return {refusal_response(*refusal), 0};
    }
    if (head.method == "OPTIONS") {
        return {preflight_response(), 0};
    }
    const std::string_view path = path_of(head.target);
    if (path == "/health") {
        return {with_cors(health_handler()), 0};
    }
    if (path == "/v1/models") {
        return {with_cors(models_handler(*state_)), 0};
    }
    if (path == "/stats") {
        return {with_cors(stats_handler(*state_)), 0};
    }
    if (path == "/metrics") {
        return {with_cors(metrics_handler(*state_)), 0};
    }
    if (path != kChatPath) {
        return {with_cors(not_found()), 0};
    }
    auto content_type = http_server::find_header(head.headers, "content-type");
    // A missing content type is refused just like a wrong one.
    if (!content_type || !is_json_content_type(*content_type)) {
        return {with_cors(plain_text_response(415, "Expected request with `Content-Type: application/json`")), 0};
    }
    return {std::nullopt, kChatBodyLimit};
}

boost::asio::awaitable<http_server::Response> Router::on_request(http_server::RequestHead head, std::string body) {
    auto request = decode_chat_request(body);
    // Text that is not valid JSON gets a 400; any other decoding error gets a 422.
    if (!request) {
        const ChatDecodeError& error = request.error();
        if (error.kind == ChatDecodeError::Kind::Syntax) {
            co_return with_cors(plain_text_response(400, "Failed to parse the request body as JSON: " + error.message));
        }
        co_return with_cors(
            plain_text_response(422, "Failed to deserialize the JSON body into the target type: " + error.message));
    }
    body = std::string();  // the decoded request holds everything now
    // Starts after decoding, so a body that cannot be decoded is never counted as in flight.
    InFlight in_flight(context_.counters);
    // The flow gets a reference to the headers; `head` is a by-value parameter, so it lives in
    // this coroutine's frame until the flow is done.
    auto answer = co_await chat_completions_handler(context_, head.headers, std::move(*request));
    if (!answer) {
        co_return with_cors(error_response(answer.error()));
    }
    if (answer->stream) {
        // The wrapper takes over the stream and the count together, so the request stays in flight
        // after this coroutine has returned. Without a stream, the count ends with the coroutine.
        answer->stream = std::make_unique<InFlightBody>(std::move(answer->stream), std::move(in_flight));
    }
    co_return with_cors(std::move(*answer));
}

void Router::on_connection_opened() {
    context_.counters.measure([](Metrics& metrics) { metrics.connection_opened(); });
}

void Router::on_connection_closed() {
    context_.counters.measure([](Metrics& metrics) { metrics.connection_closed(); });
}

http_server::Response Router::on_body_too_large(const http_server::RequestHead&) {
    return with_cors(plain_text_response(413, "Failed to buffer the request body: length limit exceeded"));
}

http_server::Response Router::on_body_unreadable(const http_server::RequestHead&, std::string_view reason) {
    // `reason` is only a view, so its text is copied into the response.
    return with_cors(plain_text_response(400, "Failed to buffer the request body: " + std::string(reason)));
}

}  // namespace tovarlen
