#include "probe/fetch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http_client/http_client.hpp"

namespace tovarlen::probe {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> fetch_one(http_client::HttpClient client, FetchRequest request, Fetched& into) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = request.body ? co_await client.post(std::move(request.url), std::move(*request.body),
                                                      std::move(request.headers))
                               : co_await client.get(std::move(request.url), std::move(request.headers));
    if (!answer) {
        // The innermost cause says most: "Connection refused (os error 111)".
        into.error = answer.error().causes().empty() ? answer.error().display() : answer.error().causes().back();
    } else {
        into.status = answer->status();
        auto body = co_await answer->read_all(kMaxFetchedBody);
        if (body) {
            into.body = std::move(*body);
        } else {
            into.error = body.error().display();
        }
    }
    into.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace

std::vector<Fetched> fetch_all(const std::vector<FetchRequest>& requests, std::chrono::milliseconds limit,
                               std::chrono::milliseconds connect_limit) {
    std::vector<Fetched> answers(requests.size());
    asio::io_context io;
    auto client = http_client::HttpClient::create(io, {limit, connect_limit, std::nullopt, std::nullopt});
    if (!client) {
        for (Fetched& answer : answers) {
            answer.error = client.error().display();
        }
        return answers;
    }
    for (std::size_t i = 0; i < requests.size(); ++i) {
        asio::co_spawn(io, fetch_one(*client, requests[i], answers[i]), asio::detached);
    }
    io.run();
    return answers;
}

}  // namespace tovarlen::probe
