#pragma once

// The dashboard's paths: "/ui" (the page) and its script, style and icon, "/ui/events" (the live
// feed) and "/ui/history" (the ledger's sums). GET or HEAD only, no body, never a cross-origin
// header; the feeds refuse a request from another origin than the page's own. Every answer carries
// a content security policy that lets the page load only its own script and style, talk only to
// its own host, and be framed by none.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/worker_context.hpp"
#include "http_server/message.hpp"

namespace tovarlen::ui {

// With the dashboard off its paths are answered as any path outside the table, saying why.
inline constexpr std::string_view kOffMessage = "The dashboard is off (ui.enabled is false)";

// The headers every answer on a dashboard path carries: the content security policy and the rest.
void add_page_headers(http_server::Headers& headers);

// The answer from the head alone, with the dashboard on: 404 when the path is unknown, 405, 403,
// or an asset. None for a feed, which `serve_feed` answers.
std::optional<http_server::Response> answer_from_head(const http_server::RequestHead& head);

// History is read from the ledger's files on a thread of its own. Once the workers have stopped,
// and before they are destroyed, this waits for a read in progress and ends that thread.
void stop_reading_files();

boost::asio::awaitable<http_server::Response> serve_feed(WorkerContext& context, http_server::RequestHead head,
                                                         std::string body);

}  // namespace tovarlen::ui
