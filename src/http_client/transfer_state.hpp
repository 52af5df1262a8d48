#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <curl/curl.h>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "error/expected.hpp"
#include "http_client/client_settings.hpp"
#include "http_client/http_error.hpp"
#include "http_client/request_body.hpp"
#include "http_client/request_headers.hpp"
#include "http_client/response_head.hpp"

namespace tovarlen::http_client {

// An easy handle and what has arrived for its current request: the head, a bounded queue of body
// pieces and the outcome. Curl calls one side, the reader the other, both on the client's worker
// thread. The take_ functions give no value while the reader has to wait for the next change.
// A handle serves one request after another (its fixed options are set once, its connection
// stays in the client's pool); begin() starts the next.
class TransferState {
public:
    // Pieces waiting for the reader; past this the transfer pauses.
    static constexpr std::size_t kMaxQueuedChunks = 2;
    // What an answer's head, interim answers included, and its trailer section may each hold;
    // more ends the transfer as a body error (curl itself keeps every line, without a bound).
    static constexpr std::size_t kMaxHeadBytes = 256 * 1024;

    // A handle with the options every request of the client shares.
    static Expected<std::unique_ptr<TransferState>, HttpError> create(const ClientSettings& settings);
    TransferState(const TransferState&) = delete;
    TransferState& operator=(const TransferState&) = delete;
    ~TransferState();

    // Makes the handle ready for a request, a POST of `body` or a GET without one; of the previous
    // one only what its URL and headers alone decide is kept. With a first-byte limit, the answer
    // must begin within it: its head, and under TimeLimit::Silence (a stream) its first body bytes
    // too.
    Expected<std::monostate, HttpError> begin(std::string url, RequestBody body, Headers headers,
                                              TimeLimit limit,
                                              std::optional<std::chrono::milliseconds> first_byte_limit = std::nullopt);
    // Whether the last request ran to its end, so that curl let go of the handle cleanly and it
    // may serve another.
    bool reusable() const noexcept { return ended_by_curl_; }

    CURL* easy() const noexcept { return easy_; }
    const std::string& url() const noexcept { return url_; }
    // The longest the reader waits without anything arriving now: the first-byte limit until the
    // answer has begun, then the silence limit of TimeLimit::Silence.
    std::optional<std::chrono::milliseconds> silence_limit() const noexcept;
    // How many times curl sent the request again by itself, when a reused connection turned out to
    // have died before answering: each is an attempt the caller did not make.
    std::uint32_t resends() const noexcept { return sends_ > 0 ? sends_ - 1 : 0; }
    // When curl last handed over body bytes (or the transfer began).
    std::chrono::steady_clock::time_point last_arrival() const noexcept { return last_arrival_; }
    // Called after every change the reader may be waiting for.
    void set_on_change(std::function<void()> on_change) { on_change_ = std::move(on_change); }

    // Curl's side. on_header returns false to end the transfer; on_body returns how much it took,
    // or CURL_WRITEFUNC_PAUSE.
    bool on_header(std::string_view line);
    void on_send() { ++sends_; }
    std::size_t on_read(std::span<char> out) noexcept {
        const std::size_t copied = body_.copy(read_offset_, out);
        read_offset_ += copied;
        return copied;
    }
    bool on_seek(std::size_t offset) noexcept {
        read_offset_ = offset;
        return offset <= body_.size();
    }
    std::size_t on_body(std::string_view bytes);
    void finish(CURLcode code);
    // Nothing arrived within the silence limit: the transfer ends as timed out. The caller has
    // taken it out of curl first.
    void expire();

    // The reader's side.
    std::optional<Expected<ResponseHead, HttpError>> take_head();
    // A piece, or no piece at the end of the body.
    std::optional<Expected<std::optional<std::string>, HttpError>> take_chunk();
    // Whether take_chunk has a result now.
    bool chunk_ready() const noexcept { return !chunks_.empty() || done_; }
    // From the first call on, the rest of the body is gathered whole without pausing; a body longer
    // than `limit` ends the transfer (and its connection) as a body error.
    std::optional<Expected<std::string, HttpError>> take_all(std::size_t limit);

private:
    TransferState(CURL* easy, const ClientSettings& settings);
    CURLcode apply_fixed_options(const ClientSettings& settings);
    void resume();
    void changed();
    // Ends the transfer on this side (curl is, or will be, told to let it go).
    void fail(HttpError error);
    // The failure of a whole answer past its limit.
    HttpError answer_too_long() const;

    CURL* easy_;
    std::chrono::milliseconds request_timeout_;
    std::string url_;
    bool loopback_ = false;  // whether url_ names this machine, which no proxy stands before
    RequestBody body_;  // held until curl has sent it
    std::size_t read_offset_ = 0;  // what of it curl has read, when it reads it in pieces
    Headers listed_headers_;  // what header_list_ says, checked
    HeaderList header_list_;
    std::array<char, CURL_ERROR_SIZE> error_buffer_{};
    std::function<void()> on_change_;
    std::optional<std::chrono::milliseconds> silence_limit_;
    std::optional<std::chrono::milliseconds> first_byte_limit_;
    bool first_byte_includes_body_ = false;
    bool body_seen_ = false;
    std::uint32_t sends_ = 0;
    std::chrono::steady_clock::time_point last_arrival_;

    HeadParser head_parser_;
    bool head_ready_ = false;
    std::size_t head_bytes_ = 0;
    std::size_t trailer_bytes_ = 0;
    std::deque<std::string> chunks_;
    bool whole_ = false;
    std::size_t whole_limit_ = 0;
    std::string whole_body_;
    bool paused_ = false;
    bool done_ = false;
    bool ended_by_curl_ = false;
    std::optional<HttpError> failure_;
};

}  // namespace tovarlen::http_client
