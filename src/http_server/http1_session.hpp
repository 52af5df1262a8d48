#pragma once

// HTTP/1.1 connections on Beast: one coroutine per connection reads a request head, lets the
// service decide, reads the body within its limit, and writes the answer, in order, until the
// connection ends. Streamed bodies go out as chunks, each flushed as it comes. Every read and
// write runs under a time limit, so a silent or slow client cannot hold the connection.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <limits>
#include <optional>

#include "http_server/connection_limits.hpp"
#include "http_server/gathered_output.hpp"
#include "http_server/message.hpp"
#include "text/ascii.hpp"

namespace tovarlen::http_server::http1 {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Bodies sent to routes that do not read them are drained up to this size to keep the connection.
constexpr std::uint64_t kDrainLimit = 2'097'152;

inline RequestHead head_of(const http::request_header<>& header) {
    RequestHead head;
    head.arrival = std::chrono::steady_clock::now();
    head.method = std::string(header.method_string());
    head.target = std::string(header.target());
    for (const auto& field : header) {
        head.headers.push_back({lower_ascii(field.name_string()), std::string(field.value())});
    }
    return head;
}

// How the body after a response head is framed, and whether the connection ends with it.
struct Framing {
    bool close = false;
    std::optional<std::size_t> content_length;  // a whole body
    bool chunked = false;                       // a streamed one, in chunks
};

// A response head written by hand: "HTTP/1.x 200 OK", the headers, the framing lines and the
// blank line.
inline std::string response_head(const Response& response, unsigned version, const Framing& framing) {
    const std::string_view reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(response.status)));
    std::size_t size = 96 + reason.size();
    for (const Header& header : response.headers) {
        size += header.name.size() + header.value.size() + 4;
    }
    std::string head;
    head.reserve(size);
    head.append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ").append(std::to_string(response.status)).append(" ");
    head.append(reason).append("\r\n");
    for (const Header& header : response.headers) {
        head.append(header.name).append(": ").append(header.value).append("\r\n");
    }
    if (framing.close) {
        head.append("Connection: close\r\n");
    }
    if (framing.content_length) {
        head.append("Content-Length: ").append(std::to_string(*framing.content_length)).append("\r\n");
    }
    if (framing.chunked) {
        head.append("Transfer-Encoding: chunked\r\n");
    }
    head.append("\r\n");
    return head;
}

// RFC 9112: a request whose body length rests on any transfer coding but chunked alone, or on
// both a coding and a length, cannot be framed safely; taking it could let a second request hide
// in its body.
inline bool has_unsafe_framing(const http::request_header<>& header) {
    const std::size_t codings = header.count(http::field::transfer_encoding);
    if (codings == 0) {
        return false;
    }
    return codings > 1 || !beast::iequals(header[http::field::transfer_encoding], "chunked") ||
           header.count(http::field::content_length) > 0;
}

inline bool client_closed(const boost::system::error_code& error) {
    return error == http::error::end_of_stream || error == asio::error::eof || error == asio::error::connection_reset;
}

// `Connection` is a TcpConnection, or any type of its shape. `client_gone` is the cancellation
// signal of the coroutine that runs the session: emitted when the client hangs up while its answer
// is prepared or streamed, it ends the work for it (the back-end request with it).
template <class Connection>
class Session {
public:
    Session(Connection connection, std::string received, std::shared_ptr<Service> service, ConnectionLimits limits,
            std::shared_ptr<asio::cancellation_signal> client_gone)
        : connection_(std::move(connection)),
          service_(std::move(service)),
          limits_(limits),
          client_gone_(std::move(client_gone)) {
        auto space = buffer_.prepare(received.size());
        asio::buffer_copy(space, asio::buffer(received));
        buffer_.commit(received.size());
    }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() { *alive_ = false; }

    asio::awaitable<void> run() {
        co_await asio::this_coro::throw_if_cancelled(false);  // failures come back as values
        while (!draining_ && co_await serve_one()) {
        }
        connection_.shutdown_send();
        co_await discard_unread_input();
        connection_.close();
    }

    // Takes no new request: an idle connection closes now, one whose request has begun once its
    // answer is written (with "Connection: close").
    void stop_taking_requests() {
        draining_ = true;
        if (!busy_) {
            connection_.cancel_waits();
        }
    }

    // Ends the connection now: the work for its request is cancelled as if the client had gone.
    void cut() {
        draining_ = true;
        if (busy_ && !client_left_) {
            client_left_ = true;
            client_gone_->emit(asio::cancellation_type::terminal);
        }
        connection_.cancel_waits();
    }

private:
    auto& stream() { return connection_.stream(); }

    // Waits, within the idle limit, for the first byte of the next request.
    asio::awaitable<bool> await_next_request() {
        if (buffer_.size() > 0) {
            co_return true;
        }
        connection_.set_time_limit(limits_.idle_timeout);
        auto [error, got] = co_await stream().async_read_some(buffer_.prepare(4096), use_tuple);
        buffer_.commit(got);
        co_return !error;
    }

    // Serves one request; false when the connection is to end.
    asio::awaitable<bool> serve_one() {
        if (!co_await await_next_request() || draining_) {
            co_return false;
        }
        busy_ = true;  // a request has begun: a stop lets it end
        const BusyUntilReturn busy{busy_};
        http::request_parser<http::empty_body> header_parser;
        header_parser.header_limit(ConnectionLimits::kMaxHeaderListBytes);
        // The body's limit depends on the route; it is set once the head has been read.
        header_parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        connection_.set_time_limit(limits_.header_timeout);
        auto [read_error, read] = co_await http::async_read_header(stream(), buffer_, header_parser, use_tuple);
        if (read_error) {
            if (!client_closed(read_error) && read_error != beast::error::timeout) {
                co_await write_plain(400, "Bad Request", false);
            }
            co_return false;
        }
        const auto& header = header_parser.get();
        if (has_unsafe_framing(header)) {
            co_await write_plain(400, "Bad Request", false);
            co_return false;
        }
        const unsigned version = header.version();
        RequestHead head = head_of(header);
        const bool is_head = header.method() == http::verb::head;
        bool keep_alive = header.keep_alive();
        const bool has_body = header_parser.chunked() || header_parser.content_length().value_or(0) > 0;

        const bool expects_continue = beast::iequals(header[http::field::expect], "100-continue");
        HeadDecision decision = service_->on_head(head);
        if (decision.answer) {
            // A client waiting for "100 Continue" never sends the body: answer it and close instead.
            if (has_body && (expects_continue || !co_await drain_body(header_parser))) {
                keep_alive = false;
            }
            co_return co_await write_response(std::move(*decision.answer), keep_alive, is_head);
        }

        if (header_parser.content_length().value_or(0) > decision.body_limit) {
            co_return co_await write_response(service_->on_body_too_large(head), false, is_head);
        }
        if (expects_continue) {
            http::response<http::empty_body> go_on{http::status::continue_, 11};
            connection_.set_time_limit(limits_.body_timeout);
            auto [error, written] = co_await http::async_write(stream(), go_on, use_tuple);
            if (error) {
                co_return false;
            }
        }
        http::request_parser<http::string_body> body_parser{std::move(header_parser)};
        body_parser.body_limit(decision.body_limit);
        const boost::system::error_code body_error = co_await read_body(body_parser);
        if (body_error == http::error::body_limit) {
            // The rest of the body stays unread, so the connection cannot carry another request.
            co_return co_await write_response(service_->on_body_too_large(head), false, is_head);
        }
        if (body_error) {
            if (client_closed(body_error) || body_error == http::error::partial_message ||
                body_error == beast::error::timeout) {
                co_return false;  // the client went away or stalled; nobody is waiting for an answer
            }
            co_return co_await write_response(service_->on_body_unreadable(head, body_error.message()), false, is_head);
        }
        std::string body = std::move(body_parser.get().body());
        // While the answer is prepared and streamed the client is watched: if it goes away, the
        // work for it is cancelled (the back end request with it) instead of running on for nobody.
        watch_for_hang_up();
        Response response = co_await service_->on_request(std::move(head), std::move(body));
        const bool served = !client_left_ && co_await write_response(std::move(response), keep_alive, is_head, version);
        stop_watching();
        co_return served && !client_left_;
    }

    // Reads a body piece by piece; each piece must come within the body limit of silence.
    template <class Parser>
    asio::awaitable<boost::system::error_code> read_body(Parser& parser) {
        while (!parser.is_done()) {
            connection_.set_time_limit(limits_.body_timeout);
            auto [error, got] = co_await http::async_read_some(stream(), buffer_, parser, use_tuple);
            if (error) {
                co_return error;
            }
        }
        co_return boost::system::error_code();
    }

    // Closing a socket with unread input makes the kernel reset the connection, and a client still
    // sending (a refused upload) would lose the answer. So what it still sends is read and dropped,
    // for a short while, before the close.
    asio::awaitable<void> discard_unread_input() {
        constexpr std::size_t kMaxDiscarded = 1 << 20;
        connection_.set_time_limit(std::chrono::seconds(1));  // for all of it
        char scratch[16 * 1024];
        for (std::size_t total = 0; total < kMaxDiscarded;) {
            auto [error, got] = co_await stream().async_read_some(asio::buffer(scratch), use_tuple);
            if (error) {
                co_return;
            }
            total += got;
        }
    }

    // Reads and discards a body nobody needs; false when it is too long or broken.
    asio::awaitable<bool> drain_body(http::request_parser<http::empty_body>& header_parser) {
        http::request_parser<http::buffer_body> parser{std::move(header_parser)};
        parser.body_limit(kDrainLimit);
        char scratch[8192];
        while (!parser.is_done()) {
            parser.get().body().data = scratch;
            parser.get().body().size = sizeof scratch;
            connection_.set_time_limit(limits_.body_timeout);
            auto [error, got] = co_await http::async_read_some(stream(), buffer_, parser, use_tuple);
            if (error && error != http::error::need_buffer) {
                co_return false;
            }
        }
        co_return true;
    }

    asio::awaitable<bool> write_plain(unsigned status, std::string body, bool keep_alive) {
        Response response;
        response.status = static_cast<int>(status);
        response.headers.push_back({"content-type", "text/plain; charset=utf-8"});
        response.body = std::move(body);
        co_return co_await write_response(std::move(response), keep_alive, false);
    }

    asio::awaitable<bool> write_response(Response response, bool keep_alive, bool is_head, unsigned version = 11) {
        keep_alive = keep_alive && !draining_;
        if (response.stream) {
            co_return co_await write_stream(std::move(response), keep_alive, is_head, version);
        }
        // The head goes out beside the body in one write, without building a message object.
        const std::string head = response_head(response, 11, {!keep_alive, response.body.size(), false});
        const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head),
                                                           asio::buffer(response.body.data(), is_head ? 0 : response.body.size())};
        connection_.set_time_limit(limits_.body_timeout);
        auto [error, written] = co_await asio::async_write(stream(), buffers, use_tuple);
        co_return !error && keep_alive;
    }

    asio::awaitable<bool> write_stream(Response response, bool keep_alive, bool is_head, unsigned version) {
        // An HTTP/1.0 client knows no chunks: it gets the bytes as they come, ended by the close.
        const bool chunked = version >= 11;
        keep_alive = keep_alive && chunked;
        GatheredOutput out(chunked);
        out.add_head(response_head(response, version, {!keep_alive && chunked, std::nullopt, chunked && !is_head}));
        if (is_head) {
            connection_.set_time_limit(limits_.body_timeout);
            co_return !co_await out.flush(stream()) && keep_alive;
        }
        // What is at hand goes out before waiting for more; the client is watched (see
        // serve_one): its going cancels the wait for the next piece.
        bool ended = false;
        for (;;) {
            if (!response.stream->next_ready()) {
                connection_.set_time_limit(limits_.body_timeout);  // a client that stops taking the answer is dropped
                if (co_await out.flush(stream())) {
                    co_return false;
                }
            }
            auto item = co_await response.stream->next();
            if (!item || client_left_) {
                break;  // ends the answer without its last chunk: the client sees the break
            }
            if (!*item) {
                ended = true;
                out.add_end();
                break;
            }
            if (!(*item)->empty()) {  // an empty chunk would read as the end of the body
                out.add_piece(std::move(**item));
            }
        }
        connection_.set_time_limit(limits_.body_timeout);
        const bool written = !co_await out.flush(stream());
        co_return written && ended && chunked && keep_alive;
    }

    // Emits the session's cancellation when the client closes its connection. Input that arrives
    // first (a pipelined request, or a stray byte) is read and kept for the next request, so that
    // it cannot hide the close behind it; past the head limit it waits, unread, for the answer to end.
    void watch_for_hang_up() {
        watching_ = true;
        connection_.on_readable([this, alive = alive_](boost::system::error_code error) {
            if (error || !*alive || !watching_) {
                return;
            }
            if (buffer_.size() >= ConnectionLimits::kMaxHeaderListBytes) {
                watching_ = false;
                return;
            }
            boost::system::error_code read_error;
            const std::size_t got =
                connection_.read_arrived(buffer_.prepare(ConnectionLimits::kMaxHeaderListBytes - buffer_.size()),
                                         read_error);
            buffer_.commit(got);
            if (read_error) {
                watching_ = false;
                client_left_ = true;
                client_gone_->emit(asio::cancellation_type::terminal);
                return;
            }
            watch_for_hang_up();
        });
    }

    void stop_watching() {
        if (watching_) {
            watching_ = false;
            connection_.cancel_waits();
        }
    }

    struct BusyUntilReturn {
        bool& busy;
        ~BusyUntilReturn() { busy = false; }
    };

    Connection connection_;
    beast::flat_buffer buffer_;
    std::shared_ptr<Service> service_;
    ConnectionLimits limits_;
    std::shared_ptr<asio::cancellation_signal> client_gone_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for the watch's callback
    bool watching_ = false;
    bool client_left_ = false;
    bool busy_ = false;      // between a request's first byte and the end of its answer
    bool draining_ = false;  // the server is stopping: no further request
};

}  // namespace tovarlen::http_server::http1
