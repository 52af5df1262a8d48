/*
 * Answers the dashboard's requests in two steps. `answer_from_head` settles what it can from the
 * request line and headers: unknown paths, wrong methods, assets and foreign origins. It returns
 * nothing for a feed that passed those checks, and then `serve_feed` produces the history sums or
 * the event stream. `serve_feed` repeats none of the checks, so it must come second;
 * `stop_reading_files` belongs to shutdown.
 */
#include "ui/dashboard_paths.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "app/error.hpp"
#include "error/io_error.hpp"
#include "logging/log.hpp"
#include "text/ascii.hpp"
#include "ui/assets.hpp"
#include "ui/events_stream.hpp"
#include "ui/history.hpp"

namespace tovarlen::ui {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kEvents = "/ui/events";
constexpr std::string_view kHistory = "/ui/history";

http_server::Response json_answer(int status, std::string body) {
    http_server::Response response;
    response.status = status;
    response.headers.push_back({"content-type", "application/json"});
    response.body = std::move(body);
    return response;
}

http_server::Response error(int status, std::string_view code, const std::string& message) {
    return json_answer(status, error_body(code, message));
}

std::string_view path_of(std::string_view target) {
    // Without a '?' `find` gives npos and the whole target is kept; "/ui/history?x=1" gives
    // "/ui/history". The result is a view into the target's text, which must outlive it.
    return target.substr(0, target.find('?'));
}

// A request with an Origin header must come from the page's own origin: this host, over http.
bool from_another_origin(const http_server::RequestHead& head) {
    const auto origin = http_server::find_header(head.headers, "origin");
    if (!origin) {
        return false;
    }
    const auto host = http_server::find_header(head.headers, "host");
    // The port takes part in the comparison when Host carries one. An https origin, the value
    // "null" or a missing Host all count as foreign.
    return !host || !equals_ignoring_ascii_case(*origin, "http://" + std::string(*host));
}

// Reading the ledger's files waits on the disk: it runs here, never on a worker's thread.
asio::thread_pool& file_readers() {
    static asio::thread_pool pool(1);
    return pool;
}

asio::awaitable<http_server::Response> history(WorkerContext& context, const http_server::RequestHead& head) {
    // The day is taken in UTC, the clock's own base, not in the server's local time.
    const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    auto query = parse_history_query(head.target, today);
    if (!query) {
        co_return error(400, "INVALID_REQUEST", query.error());
    }
    const auto worker = co_await asio::this_coro::executor;
    co_await asio::post(file_readers(), asio::use_awaitable);
    auto body = history_json(context.app.dashboard->ledger, context.app.config.prices, *query);
    co_await asio::post(worker, asio::use_awaitable);
    if (!body) {
        co_return error(400, "INVALID_REQUEST", body.error());
    }
    co_return json_answer(200, std::move(*body));
}

}  // namespace

void add_page_headers(http_server::Headers& headers) {
    // `base-uri`, `form-action` and `frame-ancestors` do not fall back to `default-src`, so each
    // is spelled out. Headers are appended, not replaced: a second call would double them, and the
    // functions here that build answers do not call this themselves.
    headers.push_back({"content-security-policy",
                       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
                       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"});
    headers.push_back({"x-content-type-options", "nosniff"});
    headers.push_back({"x-frame-options", "DENY"});
    headers.push_back({"referrer-policy", "no-referrer"});
    headers.push_back({"cache-control", "no-store"});
}

std::optional<http_server::Response> answer_from_head(const http_server::RequestHead& head) {
    const std::string_view path = path_of(head.target);
    const Asset* asset = find_asset(path);
    if (asset == nullptr && path != kEvents && path != kHistory) {
        return error(404, "NOT_FOUND", "No dashboard page at " + std::string(path));
    }
    if (head.method != "GET" && head.method != "HEAD") {
        http_server::Response refusal = error(405, "METHOD_NOT_ALLOWED", "Method " + head.method + " is not allowed on " +
                                                                              std::string(path) + ": use GET");
        refusal.headers.push_back({"allow", "GET, HEAD"});
        return refusal;
    }
    // Assets leave before the origin check, so only the two feeds are subject to it.
    if (asset != nullptr) {
        http_server::Response response;
        response.headers.push_back({"content-type", std::string(asset->content_type)});
        response.body = std::string(asset->body);
        return response;
    }
    if (from_another_origin(head)) {
        TOVARLEN_LOG_WARN("tovarlen::server", "Refused {} {}: the dashboard's feeds serve its own page only",
                          head.method, debug_quoted(head.target));
        return error(403, "ORIGIN_NOT_ALLOWED", "The dashboard's feeds serve its own page only");
    }
    return std::nullopt;
}

void stop_reading_files() {
    // Joining waits for queued work and leaves the pool without a thread, so no history request
    // may start after this: its post to the pool would not complete.
    file_readers().join();
}

asio::awaitable<http_server::Response> serve_feed(WorkerContext& context, http_server::RequestHead head, std::string) {
    if (path_of(head.target) == kHistory) {
        // `history` takes the head by reference, which holds because this coroutine owns its copy
        // and stays suspended until `history` is done.
        co_return co_await history(context, head);
    }
    auto seat = context.app.dashboard->feed.take_seat();
    if (!seat) {
        co_return error(503, "TOO_MANY_VIEWERS",
                        "The dashboard has " + std::to_string(dashboard::LiveFeed::kMaxViewers) +
                            " viewers already: close one of its pages");
    }
    http_server::Response response;
    response.headers.push_back({"content-type", "text/event-stream"});
    // The seat moves on to the stream, since this coroutine ends as soon as the response is
    // returned.
    response.stream = events_stream(context.app, std::move(*seat), co_await asio::this_coro::executor);
    co_return response;
}

}  // namespace tovarlen::ui
