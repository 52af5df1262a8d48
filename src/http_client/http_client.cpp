#include "http_client/http_client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <utility>

#include "http_client/curl_multi.hpp"
#include "http_client/transfer_state.hpp"
#include "runtime/event.hpp"

namespace tovarlen::http_client {

namespace asio = boost::asio;

namespace detail {

// A transfer as its reader sees it: the state, the client it runs in and the event a waiting
// reader sleeps on. All on the client's worker thread.
class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    Transfer(std::shared_ptr<CurlMulti> multi, std::unique_ptr<TransferState> state)
        : multi_(std::move(multi)), state_(std::move(state)), changed_(multi_->executor()), silence_(multi_->executor()) {
        state_->set_on_change([this] { changed_.notify(); });
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    // Stops it if it still runs: nothing is called back after this. The easy handle goes back to
    // the client for the next request.
    ~Transfer() {
        multi_->remove(*state_);
        state_->set_on_change({});
        multi_->recycle(std::move(state_));
    }

    TransferState& state() noexcept { return *state_; }

    // Asks `poll` after every change of the transfer until it gives a result, or until the
    // awaiting coroutine is cancelled. Under a silence limit, a wait that sees nothing arrive for
    // that long ends the transfer as timed out.
    template <class Result, class Poll>
    asio::awaitable<Result> wait_until(Poll poll) {
        if (const CURLMcode code = start_once(); code != CURLM_OK) {
            co_return Result(
                Unexpected{HttpError(HttpError::Kind::Request, state_->url(), {curl_multi_strerror(code)})});
        }
        for (;;) {
            if (std::optional<Result> outcome = poll(*state_)) {
                co_return std::move(*outcome);
            }
            waiting_ = true;
            watch_silence();
            const boost::system::error_code error = co_await changed_.wait();
            waiting_ = false;
            if (error) {
                co_return Result(Unexpected{HttpError(HttpError::Kind::Request, state_->url(), {"operation cancelled"})});
            }
        }
    }

private:
    CURLMcode start_once() {
        if (started_) {
            return CURLM_OK;
        }
        started_ = true;
        return multi_->add(*state_);
    }

    // Keeps one timer armed for the end of the silence limit while a reader waits.
    void watch_silence() {
        const auto limit = state_->silence_limit();
        if (!limit || watching_) {
            return;
        }
        watching_ = true;
        silence_.expires_at(state_->last_arrival() + *limit);
        silence_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
            const auto self = weak.lock();
            if (!self) {
                return;
            }
            self->watching_ = false;
            if (error || !self->waiting_) {
                return;
            }
            // The limit may have changed since (the answer has begun, ending its first-byte limit).
            const auto limit = self->state_->silence_limit();
            if (!limit) {
                return;
            }
            if (std::chrono::steady_clock::now() >= self->state_->last_arrival() + *limit) {
                self->multi_->remove(*self->state_);  // curl lets it go; the reader sees the time-out
                self->state_->expire();
            } else {
                self->watch_silence();
            }
        });
    }

    std::shared_ptr<CurlMulti> multi_;
    std::unique_ptr<TransferState> state_;
    runtime::Event changed_;
    asio::steady_timer silence_;
    bool started_ = false;
    bool waiting_ = false;
    bool watching_ = false;
};

}  // namespace detail

Response::Response(std::shared_ptr<detail::Transfer> transfer, int status, Headers headers)
    : transfer_(std::move(transfer)), status_(status), headers_(std::move(headers)) {}

Response::~Response() = default;

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const Header& header : headers_) {
        if (same_header_name(header.name, name)) {
            return header.value;
        }
    }
    return std::nullopt;
}

asio::awaitable<Expected<std::string, HttpError>> Response::read_all(std::size_t limit) {
    return transfer_->wait_until<Expected<std::string, HttpError>>(
        [limit](TransferState& state) { return state.take_all(limit); });
}

asio::awaitable<Expected<std::optional<std::string>, HttpError>> Response::next_chunk() {
    return transfer_->wait_until<Expected<std::optional<std::string>, HttpError>>(
        [](TransferState& state) { return state.take_chunk(); });
}

bool Response::next_chunk_ready() const noexcept { return transfer_->state().chunk_ready(); }

std::uint32_t Response::resends() const noexcept { return transfer_->state().resends(); }

Expected<HttpClient, HttpError> HttpClient::create(asio::io_context& io, ClientSettings settings) {
    // Once per process, before any handle exists; later calls wait for the first.
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) {
        return Unexpected{HttpError(HttpError::Kind::Builder, "", {curl_easy_strerror(global)})};
    }
    auto multi = detail::CurlMulti::create(io, settings);
    if (!multi) {
        return Unexpected{HttpError(HttpError::Kind::Builder, "", {"curl_multi_init failed"})};
    }
    return HttpClient(std::move(multi));
}

HttpClient::HttpClient(std::shared_ptr<detail::CurlMulti> multi) : multi_(std::move(multi)) {}

asio::awaitable<Expected<Response, HttpError>> HttpClient::post(
    std::string url, RequestBody body, Headers headers, TimeLimit limit,
    std::optional<std::chrono::milliseconds> first_byte_limit) const {
    return send(std::move(url), std::move(body), std::move(headers), limit, first_byte_limit);
}

asio::awaitable<Expected<Response, HttpError>> HttpClient::get(std::string url, Headers headers) const {
    return send(std::move(url), RequestBody(), std::move(headers), TimeLimit::WholeRequest, std::nullopt);
}

asio::awaitable<Expected<Response, HttpError>> HttpClient::send(
    std::string url, RequestBody body, Headers headers, TimeLimit limit,
    std::optional<std::chrono::milliseconds> first_byte_limit) const {
    auto state = multi_->acquire();
    if (!state) {
        co_return Unexpected{std::move(state).error()};
    }
    if (auto begun = (*state)->begin(std::move(url), std::move(body), std::move(headers), limit, first_byte_limit);
        !begun) {
        multi_->recycle(std::move(*state));
        co_return Unexpected{std::move(begun).error()};
    }
    auto transfer = std::make_shared<detail::Transfer>(multi_, std::move(*state));
    auto head = co_await transfer->wait_until<Expected<ResponseHead, HttpError>>(
        [](TransferState& state) { return state.take_head(); });
    if (!head) {
        co_return Unexpected{std::move(head).error()};
    }
    co_return Response(std::move(transfer), head->status, std::move(head->headers));
}

}  // namespace tovarlen::http_client
