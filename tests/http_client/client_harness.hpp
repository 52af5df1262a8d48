#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <vector>

#include "http_client/http_client.hpp"

namespace tovarlen::http_client::testing {

inline ClientSettings settings_with_limit(std::chrono::milliseconds limit) {
    return ClientSettings{limit, std::nullopt, std::nullopt, std::nullopt};
}

// Runs `body` as a coroutine on an io_context run by this thread alone, as a worker of the server
// runs its client, and gives back its result. Throws if it has not finished within `limit`.
template <class T>
T run_with_client(ClientSettings settings, std::function<boost::asio::awaitable<T>(HttpClient&)> body,
                  std::chrono::seconds limit = std::chrono::seconds(30)) {
    boost::asio::io_context io(1);
    auto client = HttpClient::create(io, settings);
    if (!client) {
        throw std::runtime_error(client.error().debug());
    }
    auto done = boost::asio::co_spawn(io, body(*client), boost::asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        io.run_one_for(std::chrono::milliseconds(100));
    }
    io.poll();  // what was dropped at the end is torn down before the client goes
    if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        throw std::runtime_error("the client coroutine did not finish in time");
    }
    return done.get();
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// POSTs and reads the whole answer.
inline boost::asio::awaitable<Expected<std::string, HttpError>> post_and_read(HttpClient& client, std::string url,
                                                                             std::string body = "{}",
                                                                             Headers headers = {}) {
    auto response = co_await client.post(std::move(url), std::move(body), std::move(headers));
    if (!response) {
        co_return Unexpected{response.error()};
    }
    co_return co_await response->read_all(1 << 30);
}

// Runs `count` tasks at once on the current executor; gives how many of them returned true.
inline boost::asio::awaitable<int> count_successes(int count, std::function<boost::asio::awaitable<bool>(int)> task) {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)> finished(
        executor, static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        boost::asio::co_spawn(
            executor,
            [&finished, &task, i]() -> boost::asio::awaitable<void> {
                const bool ok = co_await task(i);
                co_await finished.async_send(boost::system::error_code(), ok, boost::asio::use_awaitable);
            },
            boost::asio::detached);
    }
    int successes = 0;
    for (int i = 0; i < count; ++i) {
        const auto [ec, ok] = co_await finished.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        successes += !ec && ok ? 1 : 0;
    }
    co_return successes;
}

}  // namespace tovarlen::http_client::testing
