#include "http_client/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "http_client/curl_multi.hpp"
#include "http_client/transfer_state.hpp"

namespace tovarlen::http_client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace detail {

// A transfer as its reader sees it: the state, the client it runs in and the signal a waiting
// reader sleeps on. Lives on the client's strand, where it is also destroyed (make_transfer).
class Transfer {
public:
    // Holds at most one wake-up: a change while nobody waits makes the next wait return at once.
    using Signal = asio::experimental::channel<CurlMulti::Strand, void(boost::system::error_code)>;

    Transfer(std::shared_ptr<CurlMulti> multi, std::unique_ptr<TransferState> state)
        : multi_(std::move(multi)), signal_(multi_->strand(), 1), state_(std::move(state)) {
        state_->set_on_change([this] { signal_.try_send(boost::system::error_code()); });
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    // Stops it if it still runs: nothing is called back after this.
    ~Transfer() { multi_->remove(*state_); }

    const CurlMulti::Strand& strand() const noexcept { return multi_->strand(); }
    TransferState& state() noexcept { return *state_; }
    Signal& signal() noexcept { return signal_; }

    // A reader's wait is to end now (its coroutine was cancelled). Runs on the strand.
    void cancel_wait() {
        wait_cancelled_ = true;
        signal_.try_send(boost::system::error_code());
    }
    // Whether the wait in progress was cancelled; clears it for the next wait.
    bool take_wait_cancelled() noexcept { return std::exchange(wait_cancelled_, false); }

    // Nothing arrived within the silence limit: curl lets the transfer go, the reader sees a time-out.
    void expire() {
        multi_->remove(*state_);
        state_->expire();
    }

    // Hands the request to curl the first time only.
    CURLMcode start_once() {
        if (started_) {
            return CURLM_OK;
        }
        started_ = true;
        return multi_->add(*state_);
    }

private:
    std::shared_ptr<CurlMulti> multi_;
    Signal signal_;
    std::unique_ptr<TransferState> state_;
    bool started_ = false;
    bool wait_cancelled_ = false;
};

namespace {

// Whoever drops the last reference, the transfer is torn down on its strand.
std::shared_ptr<Transfer> make_transfer(std::shared_ptr<CurlMulti> multi, std::unique_ptr<TransferState> state) {
    return std::shared_ptr<Transfer>(new Transfer(std::move(multi), std::move(state)), [](Transfer* transfer) {
        asio::post(transfer->strand(), [owned = std::unique_ptr<Transfer>(transfer)]() mutable { owned.reset(); });
    });
}

HttpError cancelled_error(const std::string& url) {
    return HttpError(HttpError::Kind::Request, url, {"operation cancelled"});
}

// Runs on the strand: asks `poll` after every change of the transfer until it gives a result, or
// until the wait is cancelled.
// Waits for the transfer's next change; under a silence limit, no longer than that limit after
// the last arrival, when the transfer is ended as timed out.
asio::awaitable<void> wait_for_change(Transfer& transfer) {
    const auto limit = transfer.state().silence_limit();
    if (!limit) {
        co_await transfer.signal().async_receive(asio::as_tuple(asio::use_awaitable));
        co_return;
    }
    asio::steady_timer silence(transfer.strand());
    for (;;) {
        silence.expires_at(transfer.state().last_arrival() + *limit);
        auto woken = co_await (transfer.signal().async_receive(asio::as_tuple(asio::use_awaitable)) ||
                               silence.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (woken.index() == 0) {
            co_return;
        }
        // A whole-body read takes pieces without waking its reader: only a real silence counts.
        if (std::chrono::steady_clock::now() >= transfer.state().last_arrival() + *limit) {
            transfer.expire();
            co_return;
        }
    }
}

template <class Result, class Poll>
asio::awaitable<std::optional<Result>> wait_until(std::shared_ptr<Transfer> transfer, Poll poll) {
    transfer->take_wait_cancelled();  // a cancellation meant for an earlier wait
    for (;;) {
        if (std::optional<Result> outcome = poll(*transfer)) {
            co_return outcome;
        }
        co_await wait_for_change(*transfer);
        if (transfer->take_wait_cancelled()) {
            co_return Result(Unexpected{cancelled_error(transfer->state().url())});
        }
    }
}

// co_spawn wants a default-constructible result, hence the optional. The awaiting coroutine's
// cancellation is forwarded by hand, holding the transfer: co_spawn's own forwarding to another
// executor (Boost 1.81) can reach freed memory when the wait ends just before the cancellation.
template <class Result, class Poll>
asio::awaitable<Result> on_strand(std::shared_ptr<Transfer> transfer, Poll poll) {
    const auto strand = transfer->strand();
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
        co_return Result(Unexpected{cancelled_error(transfer->state().url())});
    }
    asio::cancellation_slot slot = cancellation.slot();
    if (slot.is_connected()) {
        slot.assign([transfer, strand](asio::cancellation_type) {
            asio::post(strand, [transfer] { transfer->cancel_wait(); });
        });
    }
    std::optional<Result> outcome = co_await asio::co_spawn(
        strand, wait_until<Result>(transfer, std::move(poll)),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    if (slot.is_connected()) {
        slot.clear();
    }
    co_return std::move(*outcome);
}

std::optional<Expected<ResponseHead, HttpError>> poll_head(Transfer& transfer) {
    if (const CURLMcode code = transfer.start_once(); code != CURLM_OK) {
        return Expected<ResponseHead, HttpError>(
            Unexpected{HttpError(HttpError::Kind::Request, transfer.state().url(), {curl_multi_strerror(code)})});
    }
    return transfer.state().take_head();
}

}  // namespace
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
    return detail::on_strand<Expected<std::string, HttpError>>(
        transfer_, [limit](detail::Transfer& transfer) { return transfer.state().take_all(limit); });
}

asio::awaitable<Expected<std::optional<std::string>, HttpError>> Response::next_chunk() {
    return detail::on_strand<Expected<std::optional<std::string>, HttpError>>(
        transfer_, [](detail::Transfer& transfer) { return transfer.state().take_chunk(); });
}

Expected<HttpClient, HttpError> HttpClient::create(asio::io_context& io, ClientSettings settings) {
    // Once per process, before any handle exists; later calls wait for the first.
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) {
        return Unexpected{HttpError(HttpError::Kind::Builder, "", {curl_easy_strerror(global)})};
    }
    auto multi = detail::CurlMulti::create(io);
    if (!multi) {
        return Unexpected{HttpError(HttpError::Kind::Builder, "", {"curl_multi_init failed"})};
    }
    return HttpClient(std::move(multi), settings);
}

HttpClient::HttpClient(std::shared_ptr<detail::CurlMulti> multi, ClientSettings settings)
    : multi_(std::move(multi)), settings_(settings) {}

asio::awaitable<Expected<Response, HttpError>> HttpClient::post(std::string url, std::string body, Headers headers,
                                                                TimeLimit limit) const {
    auto state = TransferState::create(settings_, limit, std::move(url), std::move(body), headers);
    if (!state) {
        co_return Unexpected{std::move(state).error()};
    }
    auto transfer = detail::make_transfer(multi_, std::move(*state));
    auto head = co_await detail::on_strand<Expected<ResponseHead, HttpError>>(transfer, detail::poll_head);
    if (!head) {
        co_return Unexpected{std::move(head).error()};
    }
    co_return Response(std::move(transfer), head->status, std::move(head->headers));
}

}  // namespace tovarlen::http_client
