#pragma once

// HTTP/2 connections (cleartext, prior knowledge) on nghttp2. Everything of one connection runs
// on its worker's thread: the reader feeding nghttp2, the writer draining it, and one coroutine per
// stream that runs the service and pumps a streamed answer, one piece at a time, as the peer's
// flow control lets it go out. A reset stream cancels its coroutine. What a peer can make the
// connection hold is bounded: header lists, open streams, and the request bodies of its open
// streams (flow-control credit goes back as body bytes arrive, so a large body comes at full
// speed, and a stream that would pass the connection's bound is refused); silent streams and idle
// connections are closed on time.

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "http_server/connection_limits.hpp"
#include "http_server/message.hpp"
#include "runtime/event.hpp"

namespace tovarlen::http_server::http2 {

namespace asio = boost::asio;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Clock = std::chrono::steady_clock;
// What a stream, and the whole connection, may send before the credit given back as bytes arrive
// reaches the peer: enough to keep a loopback upload at full speed.
constexpr std::int32_t kStreamWindow = 1024 * 1024;
constexpr std::int32_t kConnectionWindow = 4 * 1024 * 1024;
// What the writer gathers from nghttp2 before it writes.
constexpr std::size_t kWriteBatchBytes = 64 * 1024;
// nghttp2 counts each header as name, value and 32 bytes.
constexpr std::size_t kHeaderOverhead = 32;

struct Stream {
    explicit Stream(std::int32_t stream_id, const asio::any_io_executor& executor) : id(stream_id), drained(executor) {}

    std::int32_t id;
    RequestHead head;
    std::size_t head_bytes = 0;  // decoded size of the header list so far
    bool head_too_large = false;
    bool head_complete = false;
    std::string body;
    std::size_t body_limit = 0;
    std::size_t held_bytes = 0;  // body bytes counted against the connection's bound until it closes
    Clock::time_point last_arrival = Clock::now();  // of its head's start or of its last body bytes
    Clock::time_point last_sent = Clock::now();     // when the peer last took answer bytes
    bool answered = false;  // a response has been submitted; later request data is ignored
    bool closed = false;
    // The cancellation of the coroutine that answers it: emitted when the client resets the
    // stream or the connection ends, it ends the work for it (the back-end request with it).
    // Shared with that coroutine's completion handler: the signal must outlive the coroutine,
    // which may hold the stream's last reference when it ends.
    std::shared_ptr<asio::cancellation_signal> client_gone = std::make_shared<asio::cancellation_signal>();

    void cancel_work() {
        closed = true;
        client_gone->emit(asio::cancellation_type::terminal);
        drained.notify();
    }

    // The answer's body as nghttp2 pulls it: a whole body, or the pieces of a stream.
    std::string out;
    std::size_t out_offset = 0;
    bool out_finished = false;
    runtime::Event drained;  // wakes the answering coroutine once `out` has gone to nghttp2
};

// `Connection` is a TcpConnection, or any type of its shape. The session's coroutines each hold it
// (`self`) so that it lives as long as any of them runs.
template <class Connection>
class Session : public std::enable_shared_from_this<Session<Connection>> {
public:
    Session(Connection connection, std::shared_ptr<Service> service, ConnectionLimits limits)
        : connection_(std::move(connection)),
          service_(std::move(service)),
          limits_(limits),
          writable_(connection_.get_executor()),
          time_limits_(connection_.get_executor()) {}

    ~Session() {
        if (session_ != nullptr) {
            nghttp2_session_del(session_);
        }
    }

    asio::awaitable<void> run(std::string received) {
        if (!create_session()) {
            co_return;
        }
        if (stopping_) {
            stop_taking_requests();
        }
        auto self = this->shared_from_this();
        asio::co_spawn(connection_.get_executor(), write_loop(self), asio::detached);
        asio::co_spawn(connection_.get_executor(), enforce_time_limits(self), asio::detached);
        bool healthy = received.empty() || feed(received);
        char buffer[16 * 1024];
        while (healthy && !finished_) {
            auto [error, got] = co_await connection_.stream().async_read_some(asio::buffer(buffer), use_tuple);
            healthy = !error && feed(std::string_view(buffer, got));
        }
        finish();
    }

    // Takes no new stream: a GOAWAY names the last stream taken, and the connection closes once
    // the streams taken have been answered.
    void stop_taking_requests() {
        stopping_ = true;
        if (finished_ || session_ == nullptr || goaway_sent_) {
            return;  // a session not yet made says it as soon as it is
        }
        goaway_sent_ = true;
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                              NGHTTP2_NO_ERROR, nullptr, 0);
        writable_.notify();
    }

    // Ends the connection now, and the work of every stream with it.
    void cut() { finish(); }

private:
    bool create_session() {
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) {
            return false;
        }
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
        // nghttp2 gives the flow-control credit back as body bytes arrive: what a connection holds
        // is bounded by its held bodies (see on_data_chunk), not by the window.
        const int created = nghttp2_session_server_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        if (created != 0) {
            return false;
        }
        const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, ConnectionLimits::kMaxConcurrentStreams},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, ConnectionLimits::kMaxHeaderListBytes},
        };
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
        return true;
    }

    // Hands received bytes to nghttp2; false when the peer broke the protocol.
    bool feed(std::string_view bytes) {
        last_read_ = Clock::now();
        const auto consumed = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                       bytes.size());
        writable_.notify();
        return consumed >= 0;
    }

    // The connection is over: every stream's work is cancelled; what nghttp2 still has to say
    // (a GOAWAY after a protocol error) is sent by the writer before it closes the socket.
    void finish() {
        if (finished_) {
            return;
        }
        finished_ = true;
        for (auto& [id, stream] : streams_) {
            stream->cancel_work();
        }
        streams_.clear();
        writable_.notify();
        time_limits_.cancel();
    }

    asio::awaitable<void> write_loop([[maybe_unused]] std::shared_ptr<Session> self) {
        std::string batch;
        while (true) {
            // nghttp2 hands out a frame at a time; what it has ready leaves in one write (the
            // heads and bodies of several streams, a head and its body).
            batch.clear();
            bool failed = false;
            while (batch.size() < kWriteBatchBytes) {
                const std::uint8_t* data = nullptr;
                const auto length = nghttp2_session_mem_send(session_, &data);
                failed = length < 0;
                if (length <= 0) {
                    break;
                }
                batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
            }
            if (failed) {
                break;
            }
            if (!batch.empty()) {
                writing_since_ = Clock::now();
                auto [error, written] = co_await asio::async_write(connection_.stream(), asio::buffer(batch), use_tuple);
                writing_since_.reset();
                if (error) {
                    break;
                }
                continue;
            }
            const bool active = nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0;
            if (finished_ || !active) {
                break;
            }
            co_await writable_.wait();
        }
        finish();
        connection_.close();
    }

    // Closes what has been silent too long: the connection when idle or when the peer stops taking
    // what is written; a stream whose head or body stalls, or whose answer the peer stops taking.
    asio::awaitable<void> enforce_time_limits([[maybe_unused]] std::shared_ptr<Session> self) {
        while (!finished_) {
            const Clock::time_point now = Clock::now();
            Clock::time_point next = now + limits_.idle_timeout;
            const auto due = [&](Clock::time_point deadline) {
                next = std::min(next, deadline);
                return now >= deadline;
            };
            if ((streams_.empty() && due(last_read_ + limits_.idle_timeout)) ||
                (writing_since_ && due(*writing_since_ + limits_.body_timeout))) {
                nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
                writable_.notify();
                break;
            }
            std::vector<std::shared_ptr<Stream>> stalled;
            for (const auto& [id, stream] : streams_) {
                if (stream->closed) {
                    continue;  // reset already, leaving once its frame goes out
                }
                if (!stream->head_complete && due(stream->last_arrival + limits_.header_timeout)) {
                    // A header block cut off between frames leaves the connection unusable.
                    nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
                    writable_.notify();
                    co_return;
                }
                const bool receiving = stream->head_complete && !stream->answered;
                const bool unsent = stream->answered && stream->out_offset < stream->out.size();
                if ((receiving && due(stream->last_arrival + limits_.body_timeout)) ||
                    (unsent && due(stream->last_sent + limits_.body_timeout))) {
                    stalled.push_back(stream);
                }
            }
            for (const std::shared_ptr<Stream>& stream : stalled) {
                nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL);
                stream->cancel_work();
                writable_.notify();
            }
            time_limits_.expires_at(next);
            co_await time_limits_.async_wait(use_tuple);
        }
    }

    // The stream's body no longer counts against the connection's bound.
    void release_body(Stream& stream) {
        held_body_bytes_ -= stream.held_bytes;
        stream.held_bytes = 0;
    }

    std::shared_ptr<Stream> find(std::int32_t id) {
        auto found = streams_.find(id);
        return found == streams_.end() ? nullptr : found->second;
    }

    // The request head is complete: answer at once, or wait for the body within its limit.
    void on_head_complete(Stream& stream) {
        stream.head_complete = true;
        stream.head.arrival = Clock::now();
        if (stream.head_too_large) {
            Response refusal = header_list_too_large();
            submit(stream, refusal);
            return;
        }
        HeadDecision decision = service_->on_head(stream.head);
        if (decision.answer) {
            submit(stream, *decision.answer);
            return;
        }
        stream.body_limit = decision.body_limit;
    }

    void on_request_complete(const std::shared_ptr<Stream>& stream) {
        if (stream->answered) {
            return;
        }
        stream->answered = true;  // no further data is expected; the answer comes from the service
        asio::co_spawn(connection_.get_executor(), respond(this->shared_from_this(), stream),
                       asio::bind_cancellation_slot(stream->client_gone->slot(),
                                                    [signal = stream->client_gone](const std::exception_ptr&) {}));
    }

    // Runs the service for a stream and sends what it answers, a streamed body one piece at a
    // time as the peer takes them.
    asio::awaitable<void> respond([[maybe_unused]] std::shared_ptr<Session> self, std::shared_ptr<Stream> stream) {
        co_await asio::this_coro::throw_if_cancelled(false);  // failures come back as values
        Response response = co_await service_->on_request(stream->head, std::move(stream->body));
        if (stream->closed) {
            co_return;
        }
        stream->answered = false;
        submit(*stream, response);
        const bool streams = response.stream != nullptr && stream->head.method != "HEAD";
        while (streams && !stream->closed) {
            auto item = co_await response.stream->next();
            if (stream->closed) {
                break;
            }
            if (!item) {
                // What came before the break (the last pieces, an error event) leaves first: a reset
                // makes the peer drop what is still queued for the stream.
                while (!stream->closed && stream->out_offset < stream->out.size()) {
                    co_await stream->drained.wait();
                }
                if (!stream->closed) {
                    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
                    writable_.notify();
                }
                break;
            }
            if (!*item) {
                stream->out_finished = true;
            } else {
                stream->out.append(**item);
            }
            nghttp2_session_resume_data(session_, stream->id);
            writable_.notify();
            if (stream->out_finished) {
                break;
            }
            // What is at hand is gathered before the writer runs, so it leaves in one write.
            while (!stream->closed && stream->out_offset < stream->out.size() && !response.stream->next_ready()) {
                co_await stream->drained.wait();
            }
        }
    }

    // Submits the answer's head and a whole body; a streamed one is the caller's to send.
    void submit(Stream& stream, Response& response) {
        if (stream.answered || stream.closed || finished_) {
            return;
        }
        stream.answered = true;
        const bool is_head = stream.head.method == "HEAD";
        const std::string status = std::to_string(response.status);
        std::vector<nghttp2_nv> headers;
        auto add = [&](const std::string& name, const std::string& value) {
            headers.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                               reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                               value.size(), NGHTTP2_NV_FLAG_NONE});
        };
        static const std::string kStatus = ":status";
        static const std::string kContentLength = "content-length";
        add(kStatus, status);
        for (const Header& header : response.headers) {
            add(header.name, header.value);
        }
        const bool streams = response.stream != nullptr;
        const std::string length = std::to_string(response.body.size());
        if (!streams) {
            add(kContentLength, length);
        }
        nghttp2_data_provider provider{};
        provider.read_callback = &read_body;
        const bool has_body = !is_head && (streams || !response.body.empty());
        if (!streams) {
            stream.out = std::move(response.body);
            stream.out_finished = true;
        }
        nghttp2_submit_response(session_, stream.id, headers.data(), headers.size(), has_body ? &provider : nullptr);
        writable_.notify();
    }

    // nghttp2 asks for the next bytes of a stream's body.
    static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
        auto* self = static_cast<Session*>(user_data);
        auto stream = self->find(stream_id);
        if (!stream) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        const std::size_t available = stream->out.size() - stream->out_offset;
        if (available == 0 && !stream->out_finished) {
            return NGHTTP2_ERR_DEFERRED;
        }
        const std::size_t taken = std::min(length, available);
        std::memcpy(buffer, stream->out.data() + stream->out_offset, taken);
        stream->out_offset += taken;
        stream->last_sent = Clock::now();
        if (stream->out_offset == stream->out.size()) {
            stream->out.clear();
            stream->out_offset = 0;
            stream->drained.notify();
            if (stream->out_finished) {
                *flags |= NGHTTP2_DATA_FLAG_EOF;
            }
        }
        return static_cast<ssize_t>(taken);
    }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        auto* self = static_cast<Session*>(user_data);
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            self->streams_[frame->hd.stream_id] =
                std::make_shared<Stream>(frame->hd.stream_id, self->connection_.get_executor());
        }
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                         const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data) {
        auto* self = static_cast<Session*>(user_data);
        auto stream = self->find(frame->hd.stream_id);
        // Trailers are not read; a list past the limit is counted, not kept (an HPACK reference can
        // stand for kilobytes in a few bytes).
        if (!stream || frame->headers.cat != NGHTTP2_HCAT_REQUEST || stream->head_too_large) {
            return 0;
        }
        stream->head_bytes += name_length + value_length + kHeaderOverhead;
        if (stream->head_bytes > ConnectionLimits::kMaxHeaderListBytes) {
            stream->head_too_large = true;
            stream->head = RequestHead{};
            return 0;
        }
        std::string key(reinterpret_cast<const char*>(name), name_length);
        std::string text(reinterpret_cast<const char*>(value), value_length);
        if (key == ":method") {
            stream->head.method = std::move(text);
        } else if (key == ":path") {
            stream->head.target = std::move(text);
        } else if (key == ":authority") {
            stream->head.headers.push_back({"host", std::move(text)});  // HTTP/2's form of the Host header
        } else if (!key.starts_with(':')) {
            stream->head.headers.push_back({std::move(key), std::move(text)});
        }
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        auto* self = static_cast<Session*>(user_data);
        const bool is_request_part = frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
        if (!is_request_part) {
            return 0;
        }
        auto stream = self->find(frame->hd.stream_id);
        if (!stream) {
            return 0;
        }
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            self->on_head_complete(*stream);
        }
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            self->on_request_complete(stream);
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t length, void* user_data) {
        auto* self = static_cast<Session*>(user_data);
        auto stream = self->find(stream_id);
        if (!stream || stream->answered) {
            return 0;  // dropped
        }
        stream->last_arrival = Clock::now();
        if (stream->body.size() + length > stream->body_limit ||
            self->held_body_bytes_ + length > self->limits_.connection_body_bytes) {
            Response refusal = self->service_->on_body_too_large(stream->head);
            self->submit(*stream, refusal);
            std::string().swap(stream->body);  // the rest of the upload is read and dropped
            self->release_body(*stream);
            return 0;
        }
        stream->body.append(reinterpret_cast<const char*>(data), length);
        stream->held_bytes += length;
        self->held_body_bytes_ += length;
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
        auto* self = static_cast<Session*>(user_data);
        auto found = self->streams_.find(stream_id);
        if (found == self->streams_.end()) {
            return 0;
        }
        std::shared_ptr<Stream> stream = found->second;
        self->streams_.erase(found);
        // A stream reset by the peer cancels whatever still works for it.
        stream->cancel_work();
        self->release_body(*stream);
        return 0;
    }

    static Response header_list_too_large() {
        Response response;
        response.status = 431;
        return response;
    }

    Connection connection_;
    std::shared_ptr<Service> service_;
    ConnectionLimits limits_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
    std::size_t held_body_bytes_ = 0;  // the request bodies of the open streams (see ConnectionLimits)
    runtime::Event writable_;  // wakes the writer when nghttp2 may have something to send
    asio::steady_timer time_limits_;
    Clock::time_point last_read_ = Clock::now();
    std::optional<Clock::time_point> writing_since_;
    bool finished_ = false;
    bool stopping_ = false;  // the server is stopping: no new stream
    bool goaway_sent_ = false;
};

}  // namespace tovarlen::http_server::http2
