#include "http_client/transfer_state.hpp"

#include "http_client/curl_diagnostics.hpp"
#include "http_client/curl_failure.hpp"
#include "http_client/proxy_policy.hpp"

namespace tovarlen::http_client {
namespace {

// A short count ends the transfer.
std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) {
    return static_cast<TransferState*>(user)->on_header(std::string_view(data, size * count)) ? size * count : 0;
}

std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
    return static_cast<TransferState*>(user)->on_body(std::string_view(data, size * count));
}

// A body that is not one piece of text is handed to curl piece by piece, and from the start again
// when curl sends the request anew on a fresh connection.
std::size_t read_callback(char* data, std::size_t size, std::size_t count, void* user) {
    return static_cast<TransferState*>(user)->on_read(std::span<char>(data, size * count));
}

int seek_callback(void* user, curl_off_t offset, int origin) {
    return origin == SEEK_SET && offset >= 0 && static_cast<TransferState*>(user)->on_seek(static_cast<std::size_t>(offset))
               ? CURL_SEEKFUNC_OK
               : CURL_SEEKFUNC_CANTSEEK;
}

// Called each time the request is about to go out on a connection: more than once when curl sends
// it again on a fresh connection after a reused one died.
int prereq_callback(void* user, char*, char*, int, int) {
    static_cast<TransferState*>(user)->on_send();
    return CURL_PREREQFUNC_OK;
}

}  // namespace

Expected<std::unique_ptr<TransferState>, HttpError> TransferState::create(const ClientSettings& settings) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        return Unexpected{HttpError(HttpError::Kind::Builder, "", {"curl_easy_init failed"})};
    }
    std::unique_ptr<TransferState> state(new TransferState(easy, settings));
    if (const CURLcode code = state->apply_fixed_options(settings); code != CURLE_OK) {
        return Unexpected{HttpError(HttpError::Kind::Builder, "", {curl_easy_strerror(code)})};
    }
    return state;
}

TransferState::TransferState(CURL* easy, const ClientSettings& settings)
    : easy_(easy), request_timeout_(settings.request_timeout) {}

TransferState::~TransferState() {
    curl_easy_cleanup(easy_);
}

CURLcode TransferState::apply_fixed_options(const ClientSettings& settings) {
    CURLcode code = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK) {
            code = curl_easy_setopt(easy_, option, value);
        }
    };
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // Pausing a stream over HTTP/2 can stall it after its last byte with this curl.
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // A redirect is the back end's answer and goes to the client as it came: followed, a POST
    // would become a GET, and the request's headers, keys included, would go to another host.
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // The URL goes out as it was decided: curl would otherwise resolve "." and ".." segments and
    // send the request to another path than the one checked.
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_NOSIGNAL, 1L);
    if (settings.connect_timeout) {
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout->count()));
    }
    if (settings.pool_idle_timeout) {
        set(CURLOPT_MAXAGE_CONN, static_cast<long>(settings.pool_idle_timeout->count()));
    }
    if (settings.tcp_keepalive) {
        set(CURLOPT_TCP_KEEPALIVE, 1L);
        set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.tcp_keepalive->count()));
        set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.tcp_keepalive->count()));
    }
    set(CURLOPT_ERRORBUFFER, error_buffer_.data());
    set(CURLOPT_PRIVATE, static_cast<void*>(this));
    set(CURLOPT_HEADERFUNCTION, header_callback);
    set(CURLOPT_HEADERDATA, static_cast<void*>(this));
    set(CURLOPT_WRITEFUNCTION, write_callback);
    set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    set(CURLOPT_PREREQFUNCTION, prereq_callback);
    set(CURLOPT_PREREQDATA, static_cast<void*>(this));
    forward_curl_diagnostics(easy_);
    return code;
}

Expected<std::monostate, HttpError> TransferState::begin(std::string url, RequestBody body,
                                                         Headers headers, TimeLimit limit,
                                                         std::optional<std::chrono::milliseconds> first_byte_limit) {
    // A handle mostly serves the same back end for the same client again: the header list and the
    // URL's proxy verdict of its last request are kept with it.
    if (!header_list_ || headers != listed_headers_) {
        auto list = build_header_list(headers, url);
        if (!list) {
            return Unexpected{std::move(list).error()};
        }
        header_list_ = std::move(*list);
        listed_headers_ = std::move(headers);
    }
    if (url != url_) {
        url_ = std::move(url);
        loopback_ = is_loopback_url(url_);
    }
    const bool post = static_cast<bool>(body);
    body_ = std::move(body);
    error_buffer_[0] = '\0';
    head_parser_ = HeadParser{};
    head_ready_ = false;
    head_bytes_ = 0;
    trailer_bytes_ = 0;
    chunks_.clear();
    whole_ = false;
    whole_limit_ = 0;
    whole_body_ = std::string();  // a large earlier answer keeps no memory
    paused_ = false;
    done_ = false;
    ended_by_curl_ = false;
    failure_.reset();
    silence_limit_.reset();
    first_byte_limit_ = first_byte_limit;
    first_byte_includes_body_ = limit == TimeLimit::Silence;
    body_seen_ = false;
    sends_ = 0;
    last_arrival_ = std::chrono::steady_clock::now();

    CURLcode code = curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    const auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK) {
            code = curl_easy_setopt(easy_, option, value);
        }
    };
    if (post) {
        // Sent from where it is: as one piece when it is one, else piece by piece.
        const std::optional<std::string_view> whole = body_.contiguous();
        read_offset_ = 0;
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
        set(CURLOPT_POSTFIELDS, whole ? whole->data() : nullptr);
        set(CURLOPT_READFUNCTION, whole ? nullptr : read_callback);
        set(CURLOPT_READDATA, static_cast<void*>(this));
        set(CURLOPT_SEEKFUNCTION, whole ? nullptr : seek_callback);
        set(CURLOPT_SEEKDATA, static_cast<void*>(this));
    } else {
        set(CURLOPT_HTTPGET, 1L);  // a handle that last POSTed would POST again
    }
    set(CURLOPT_HTTPHEADER, header_list_.get());
    // "" takes just this transfer past the proxy; no value lets curl read the proxy variables.
    set(CURLOPT_PROXY, loopback_ ? "" : static_cast<const char*>(nullptr));
    if (limit == TimeLimit::WholeRequest) {
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(request_timeout_.count()));
    } else {
        set(CURLOPT_TIMEOUT_MS, 0L);
        silence_limit_ = request_timeout_;
    }
    if (code != CURLE_OK) {
        return Unexpected{HttpError(HttpError::Kind::Builder, url_, {curl_easy_strerror(code)})};
    }
    return std::monostate{};
}

bool TransferState::on_header(std::string_view line) {
    // Header lines, interim answers and trailers are no progress: only body bytes move the silence
    // clock on, so a head or a trailer section sent a line at a time cannot outlast the limit.
    const bool trailer = head_parser_.complete();
    std::size_t& bytes = trailer ? trailer_bytes_ : head_bytes_;
    bytes += line.size();
    if (bytes > kMaxHeadBytes) {
        fail(HttpError(HttpError::Kind::Body, url_,
                       {std::string(trailer ? "the answer's trailers" : "the answer's head") + " passed " +
                        std::to_string(kMaxHeadBytes / 1024) + " KiB"}));
        return false;
    }
    head_parser_.feed(line);
    if (!head_ready_ && head_parser_.complete()) {
        head_ready_ = true;
        changed();
    }
    return true;
}

std::optional<std::chrono::milliseconds> TransferState::silence_limit() const noexcept {
    const bool begun = head_ready_ && (body_seen_ || !first_byte_includes_body_);
    return first_byte_limit_ && !begun ? first_byte_limit_ : silence_limit_;
}

std::size_t TransferState::on_body(std::string_view bytes) {
    // A body without a final blank line seen still means the head is over.
    head_ready_ = true;
    body_seen_ = true;
    last_arrival_ = std::chrono::steady_clock::now();
    if (whole_) {
        if (whole_body_.size() + bytes.size() > whole_limit_) {
            fail(answer_too_long());
            return 0;  // curl ends the transfer and closes its connection
        }
        whole_body_ += bytes;
        return bytes.size();
    }
    if (chunks_.size() >= kMaxQueuedChunks) {
        // curl keeps these bytes and hands them over again once resumed.
        paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    chunks_.emplace_back(bytes);
    changed();
    return bytes.size();
}

void TransferState::finish(CURLcode code) {
    ended_by_curl_ = true;
    body_ = RequestBody();  // curl has done with it
    if (done_) {
        return;  // already ended on this side; the reader has its outcome
    }
    done_ = true;
    if (code != CURLE_OK) {
        long os_errno = 0;
        curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
        curl_off_t connect_time = 0;
        curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connect_time);
        failure_ = classify_failure(
            TransferFailure{code, error_buffer_.data(), os_errno, head_ready_, connect_time > 0}, url_);
    }
    head_ready_ = true;
    changed();
}

void TransferState::expire() {
    const bool first_byte = silence_limit() == first_byte_limit_ && first_byte_limit_;
    fail(HttpError(HttpError::Kind::Timeout, url_,
                   {first_byte ? "Timeout was reached: the answer did not begin within " +
                                     std::to_string(first_byte_limit_->count()) + " milliseconds"
                               : "Timeout was reached: nothing arrived for " + std::to_string(silence_limit()->count()) +
                                     " milliseconds"}));
}

HttpError TransferState::answer_too_long() const {
    return HttpError(HttpError::Kind::Body, url_, {"the answer is longer than " + std::to_string(whole_limit_) + " bytes"});
}

void TransferState::fail(HttpError error) {
    if (done_) {
        return;
    }
    failure_ = std::move(error);
    done_ = true;
    head_ready_ = true;
    changed();
}

std::optional<Expected<ResponseHead, HttpError>> TransferState::take_head() {
    if (failure_ && !head_parser_.complete()) {
        return Expected<ResponseHead, HttpError>(Unexpected{*failure_});
    }
    if (head_ready_) {
        return Expected<ResponseHead, HttpError>(head_parser_.take_head());
    }
    return std::nullopt;
}

std::optional<Expected<std::optional<std::string>, HttpError>> TransferState::take_chunk() {
    using Result = Expected<std::optional<std::string>, HttpError>;
    if (!chunks_.empty()) {
        std::string chunk = std::move(chunks_.front());
        chunks_.pop_front();
        resume();
        return Result(std::optional<std::string>(std::move(chunk)));
    }
    if (!done_) {
        return std::nullopt;
    }
    if (failure_) {
        return Result(Unexpected{*failure_});
    }
    return Result(std::optional<std::string>());
}

std::optional<Expected<std::string, HttpError>> TransferState::take_all(std::size_t limit) {
    if (!whole_) {
        whole_ = true;
        whole_limit_ = limit;
        for (std::string& chunk : chunks_) {
            whole_body_ += chunk;
        }
        chunks_.clear();
        if (whole_body_.size() > limit) {
            // Dropping the answer takes the transfer out of curl, which closes its connection.
            fail(answer_too_long());
            return Expected<std::string, HttpError>(Unexpected{*failure_});
        }
        resume();
    }
    if (!done_) {
        return std::nullopt;
    }
    if (failure_) {
        return Expected<std::string, HttpError>(Unexpected{*failure_});
    }
    return Expected<std::string, HttpError>(std::move(whole_body_));
}

void TransferState::resume() {
    if (paused_ && !done_) {
        paused_ = false;
        // May hand over the held bytes at once, through on_body.
        curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
}

void TransferState::changed() {
    if (on_change_) {
        on_change_();
    }
}

}  // namespace tovarlen::http_client
