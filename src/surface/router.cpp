/*
 * Decides from the request head whether to answer at once or read a body, and hands admitted
 * requests to their handlers. on_head runs first and checks in a fixed order: access, target,
 * dashboard, OPTIONS, unknown path, head-only endpoints, then what the body endpoints demand of
 * the head. It returns either an answer or nothing plus the body size allowed, and on_request
 * relies on those checks having passed. Refusals on a model endpoint, other than for access, also
 * go into an ExchangeRecord.
 */
#include "surface/router.hpp"

#include <utility>

#include "error/io_error.hpp"
#include "logging/log.hpp"
#include "surface/endpoints.hpp"
#include "exchange/exchange_record.hpp"
#include "surface/request_target.hpp"
#include "surface/responses.hpp"
#include "text/ascii.hpp"
#include "ui/dashboard_paths.hpp"

namespace tovarlen {
namespace {

bool is_dashboard(const ServedPath* served) {
    return served != nullptr && served->dashboard;
}

// Every answer carries the cross-origin headers, but the dashboard's, which carry its page's.
http_server::Response with_path_headers(const ServedPath* served, http_server::Response response) {
    if (is_dashboard(served)) {
        ui::add_page_headers(response.headers);
    } else {
        add_cors_headers(response.headers);
    }
    return response;
}

constexpr std::string_view kExpectJson = "Expected request with `Content-Type: application/json`";

bool asks_for_websocket(const http_server::RequestHead& head) {
    const auto upgrade = http_server::find_header(head.headers, "upgrade");
    // The header may list several protocols, so "h2c, WebSocket" counts too.
    return upgrade && lower_ascii(*upgrade).find("websocket") != std::string::npos;
}

// What a relayed endpoint refuses from the head: a WebSocket, another method than POST, a body
// that is not JSON.
std::optional<http_server::Response> refusal_of_head(Endpoint endpoint, const http_server::RequestHead& head,
                                                     std::string_view path) {
    // Tested before the method: a WebSocket handshake is a GET, so the 405 below would otherwise
    // hide this answer.
    if (asks_for_websocket(head)) {
        return protocol_error_response(endpoint, 426,
                                       "WebSocket is not served on " + std::string(path) +
                                           ": send the request as an HTTP POST");
    }
    if (head.method != "POST") {
        http_server::Response refusal = protocol_error_response(
            endpoint, 405, "Method " + head.method + " is not allowed on " + std::string(path) + ": use POST");
        // HTTP requires a 405 answer to name the methods allowed.
        refusal.headers.push_back({"allow", "POST"});
        return refusal;
    }
    const auto content_type = http_server::find_header(head.headers, "content-type");
    if (!content_type || !is_json_content_type(*content_type)) {
        return protocol_error_response(endpoint, 415, kExpectJson);
    }
    return std::nullopt;
}

}  // namespace

// context_ refers to what state_ and back_end_ own, and body_limit_ reads through state_, so the
// class must keep declaring those two pointers first. The state parameter itself is empty once
// moved from.
Router::Router(std::shared_ptr<const AppState> state, std::unique_ptr<BackEnd> back_end, Accounting& accounting,
               Ledger::Shard* ledger, AccessPolicy access, http_server::ConnectionSet* connections)
    : state_(std::move(state)),
      back_end_(std::move(back_end)),
      context_{*state_, *back_end_, accounting, ledger, connections},
      access_(std::move(access)),
      body_limit_(state_->config.server.max_request_body_bytes()) {}

http_server::HeadDecision Router::on_head(const http_server::RequestHead& head) {
    const ServedPath* served = find_served_path(head.target);
    const bool dashboard_off = is_dashboard(served) && state_->dashboard == nullptr;
    if (dashboard_off) {
        served = nullptr;  // answered as any path outside the table
    }
    // Comes before OPTIONS is handled, so a refused origin or host gets no preflight answer, which
    // would carry cross-origin headers.
    if (auto refusal = check_access(head, access_)) {
        const bool origin = refusal->reason == AccessRefusal::Reason::Origin;
        TOVARLEN_LOG_WARN("tovarlen::server", "Refused {} {}: {} {} is not allowed (see server.{})", head.method,
                          debug_quoted(head.target), origin ? "origin" : "host", debug_quoted(refusal->value),
                          origin ? "allowed_origins" : "allowed_hosts");
        http_server::Response answer = refusal_response(*refusal);  // without cross-origin headers
        if (is_dashboard(served)) {
            ui::add_page_headers(answer.headers);
        }
        return {std::move(answer), 0};
    }
    if (const std::optional<std::string> reason = refusal_of_target(head.target)) {
        TOVARLEN_LOG_WARN("tovarlen::server", "Refused {} {}: {}", head.method, debug_quoted(head.target), *reason);
        return {with_path_headers(served, target_refusal(head, *reason)), 0};
    }
    if (is_dashboard(served)) {
        // An answer here ends the request; without one it goes on to on_request.
        if (auto answer = ui::answer_from_head(head)) {
            return {with_path_headers(served, std::move(*answer)), 0};
        }
        return {std::nullopt, 0};  // a feed, without a body
    }
    // Stands before the test for an unknown path, so OPTIONS gets the same answer whether or not
    // the path is served. Dashboard paths have already left above.
    if (head.method == "OPTIONS") {
        return {preflight_response(), 0};
    }
    const std::string_view path = std::string_view(head.target).substr(0, head.target.find('?'));
    if (served == nullptr) {
        TOVARLEN_LOG_INFO("tovarlen::server", "Not found: {} {}", debug_quoted(head.method), debug_quoted(path));
        return {with_path_headers(served, dashboard_off ? json_response(404, error_body("NOT_FOUND", std::string(ui::kOffMessage)))
                                                        : not_found_response(head.method, path)),
                0};
    }
    // The router checks no method for these, so a POST gets the same answer as a GET.
    if (served->answer_from_head != nullptr) {
        return {with_path_headers(served, served->answer_from_head(*state_)), 0};
    }
    // From here the entry is one that reads a body, and its endpoint must be set, since it is
    // dereferenced for the relayed check and for the record. An entry that is not relayed is held
    // to its content type alone, whatever the method.
    std::optional<http_server::Response> refusal;
    if (served->relayed) {
        refusal = refusal_of_head(*served->endpoint, head, path);
    } else if (auto content_type = http_server::find_header(head.headers, "content-type");
               !content_type || !is_json_content_type(*content_type)) {
        refusal = plain_text_response(415, std::string(kExpectJson));
    }
    if (refusal) {
        ExchangeRecord(context_, *served->endpoint, head.arrival).answered_here(refusal->status);
        return {with_path_headers(served, std::move(*refusal)), 0};
    }
    return {std::nullopt, body_limit_};
}

boost::asio::awaitable<http_server::Response> Router::on_request(http_server::RequestHead head, std::string body) {
    // Looked up afresh, because on_head passes no entry along, and before the head is moved away.
    // The result is not tested for null: on_head lets a request through only when it found an
    // entry. That entry must have handle_body set.
    const ServedPath* served = find_served_path(head.target);
    co_return with_path_headers(served, co_await served->handle_body(context_, std::move(head), std::move(body)));
}

void Router::on_connection_opened() {
    context_.accounting.connection_opened();
}

void Router::on_connection_closed() {
    context_.accounting.connection_closed();
}

http_server::Response Router::on_body_too_large(const http_server::RequestHead& head) {
    return with_path_headers(find_served_path(head.target),
                     body_refusal(head, 413, "Failed to buffer the request body: length limit exceeded"));
}

http_server::Response Router::on_body_unreadable(const http_server::RequestHead& head, std::string_view reason) {
    return with_path_headers(find_served_path(head.target),
                     body_refusal(head, 400, "Failed to buffer the request body: " + std::string(reason)));
}

http_server::Response Router::target_refusal(const http_server::RequestHead& head, const std::string& reason) {
    const ServedPath* served = find_served_path(head.target);
    // A path that is unknown or has no model endpoint gets the proxy's own JSON shape and no
    // record. Any other gets the protocol's shape, whether relayed or not, unlike in body_refusal.
    if (served == nullptr || !served->endpoint) {
        return json_response(400, error_body("INVALID_REQUEST", reason));
    }
    ExchangeRecord(context_, *served->endpoint, head.arrival).answered_here(400);
    return protocol_error_response(*served->endpoint, 400, reason);
}

http_server::Response Router::body_refusal(const http_server::RequestHead& head, int status, std::string message) {
    const ServedPath* served = find_served_path(head.target);
    if (served == nullptr || !served->endpoint) {
        return plain_text_response(status, std::move(message));
    }
    // Recorded for every model endpoint; being relayed changes only the shape of the answer.
    ExchangeRecord(context_, *served->endpoint, head.arrival).answered_here(status);
    if (served->relayed) {
        return protocol_error_response(*served->endpoint, status, message);
    }
    return plain_text_response(status, std::move(message));
}

}  // namespace tovarlen
