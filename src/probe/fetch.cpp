/*
 * Sends a batch of HTTP requests and collects one Fetched for each, at the index of its request.
 * Run sorts the request indexes into one queue per server and spawns a few coroutines on each;
 * they make progress once answers() runs the io_context. The queues, the answers and the give-up
 * flag are shared without locks, because one thread runs them all. The last asker to finish stops
 * the loop, and the run's timer cancels those still waiting.
 */
#include "probe/fetch.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <memory>

#include "http_client/http_client.hpp"

namespace tovarlen::probe {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Asks one request; false when no answer came in time.
asio::awaitable<bool> fetch_one(http_client::HttpClient client, FetchRequest request, Fetched& into) {
    const auto start = Clock::now();
    bool in_time = true;
    auto answer = request.body ? co_await client.post(std::move(request.url), std::move(*request.body),
                                                      std::move(request.headers))
                               : co_await client.get(std::move(request.url), std::move(request.headers));
    if (!answer) {
        // The innermost cause says most: "Connection refused (os error 111)".
        into.error = answer.error().causes().empty() ? answer.error().display() : answer.error().causes().back();
        // Only a timeout counts against the server; after a refused connection its other requests
        // are still asked.
        in_time = !answer.error().is_timeout();
    } else {
        into.status = answer->status();
        auto body = co_await answer->read_all(kMaxFetchedBody);
        if (body) {
            into.body = std::move(*body);
        } else {
            // The status stays set, so a body that failed to read leaves both a status and an
            // error.
            into.error = body.error().display();
        }
    }
    into.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    co_return in_time;
}

// "127.0.0.1:11434" of "http://127.0.0.1:11434/v1/models": which server a request asks.
std::string server_of(const std::string& url) {
    std::size_t begin = url.find("://");
    begin = begin == std::string::npos ? 0 : begin + 3;
    return url.substr(begin, url.find('/', begin) - begin);
}

// The requests to one server, taken in turn by at most FetchLimits::per_server askers. A server
// that lets a request time out is asked nothing more: it would keep every other one waiting too.
struct ServerQueue {
    std::vector<std::size_t> requests;
    std::size_t next = 0;
    bool silent = false;
};

// Keeps a reference to the requests, so they must outlive it, and is good for one call of
// answers(), which moves the results out.
class Run {
public:
    Run(const std::vector<FetchRequest>& requests, const FetchLimits& limits)
        : requests_(requests), answers_(requests.size()), run_limit_(io_) {
        for (std::size_t i = 0; i < requests.size(); ++i) {
            queues_[server_of(requests[i].url)].requests.push_back(i);
        }
        auto client = http_client::HttpClient::create(io_, {limits.answer, limits.connect, std::nullopt, std::nullopt});
        if (!client) {
            for (Fetched& answer : answers_) {
                answer.error = client.error().display();
            }
            return;
        }
        client_.emplace(std::move(*client));
        for (auto& [server, queue] : queues_) {
            // Ten requests with per_server 3 get three askers, two requests get two. Each asker
            // keeps a reference to its queue, which holds because map nodes stay put.
            for (std::size_t i = 0; i < std::min(limits.per_server, queue.requests.size()); ++i) {
                start_asker(queue);
            }
        }
        run_limit_.expires_after(limits.run);
        run_limit_.async_wait([this](boost::system::error_code error) {
            if (!error) {
                // Set before the signals go out, so that an asker resumed by the cancellation
                // takes no further request.
                given_up_ = true;
                for (const auto& signal : signals_) {
                    signal->emit(asio::cancellation_type::terminal);
                }
            }
        });
    }

    std::vector<Fetched> answers() {
        // An empty batch has no asker to stop the loop, and running it would wait out the whole
        // run limit.
        if (askers_ > 0) {
            io_.run();
        }
        for (Fetched& answer : answers_) {
            if (!answer.status && answer.error.empty()) {
                answer.error = "no answer within the run's limit";
            }
        }
        return std::move(answers_);
    }

private:
    void start_asker(ServerQueue& queue) {
        ++askers_;
        auto signal = signals_.emplace_back(std::make_shared<asio::cancellation_signal>());
        // The handler holds the signal too, keeping it alive as long as the coroutine that listens
        // on its slot. An exception is dropped here; answers() fills in an entry left blank.
        asio::co_spawn(io_, ask_in_turn(queue), asio::bind_cancellation_slot(signal->slot(), [this, signal](std::exception_ptr) {
                           // Once every asker is done nothing is left to wait for; some of the
                           // client's own waits may linger, and must not keep the command waiting.
                           if (--askers_ == 0) {
                               run_limit_.cancel();
                               io_.stop();
                           }
                       }));
    }

    asio::awaitable<void> ask_in_turn(ServerQueue& queue) {
        while (queue.next < queue.requests.size() && !given_up_) {
            // Taken and advanced with no suspension between, so two askers never get the same
            // index.
            const std::size_t index = queue.requests[queue.next++];
            if (queue.silent) {
                answers_[index].error = "not asked: the server let another request time out";
                continue;
            }
            // queue.silent is read after the wait, so an answer here cannot undo the mark another
            // asker set meanwhile: false || true stays true.
            queue.silent = !co_await fetch_one(*client_, requests_[index], answers_[index]) || queue.silent;
            if (given_up_ && !answers_[index].status) {
                answers_[index].error = "no answer within the run's limit";
            }
        }
    }

    const std::vector<FetchRequest>& requests_;
    std::vector<Fetched> answers_;
    std::map<std::string, ServerQueue> queues_;
    asio::io_context io_;
    asio::steady_timer run_limit_;
    std::optional<http_client::HttpClient> client_;
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals_;
    std::size_t askers_ = 0;
    bool given_up_ = false;
};

}  // namespace

std::vector<Fetched> fetch_all(const std::vector<FetchRequest>& requests, const FetchLimits& limits) {
    Run run(requests, limits);
    return run.answers();
}

}  // namespace tovarlen::probe
