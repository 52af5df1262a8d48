/*
 * Runs the server's shutdown as one coroutine on worker 0. It sleeps until a signal comes, closes
 * the listener, asks each worker to drain its connections, and polls the number still open until
 * none is left, the grace ends or another signal arrives. What remains is cut and given a short
 * second wait before the workers are stopped. Work on a connection set is posted to its own
 * worker; only the counts are read from worker 0.
 */
#include "main/graceful_stop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <memory>

#include "logging/log.hpp"

namespace tovarlen {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
// Errors come back as values and not as exceptions, so a cancelled wait simply completes with an
// error code.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// How often the sets are asked whether their connections have closed.
constexpr auto kPoll = std::chrono::milliseconds(20);
// A cut connection ends within a few turns of its worker; this bounds the wait for it.
constexpr auto kCutBound = std::chrono::seconds(2);

// The state of one shutdown, which outlives the call that began it. It refers to the workers and
// the connection sets without owning them, so both must last until run() has ended.
struct Stop {
    Stop(runtime::Workers& workers, std::function<void()> stop_accepting,
         std::vector<http_server::ConnectionSet*> connections, std::chrono::seconds grace)
        : workers(workers),
          stop_accepting(std::move(stop_accepting)),
          connections(std::move(connections)),
          grace(grace),
          signals(workers.io(0), SIGTERM, SIGINT) {}

    runtime::Workers& workers;
    std::function<void()> stop_accepting;
    std::vector<http_server::ConnectionSet*> connections;
    std::chrono::seconds grace;
    asio::signal_set signals;

    std::size_t open() const {
        std::size_t total = 0;
        for (const http_server::ConnectionSet* set : connections) {
            total += set->open();
        }
        return total;
    }

    // Asks every worker to do `what` with its set, on its own thread.
    template <class What>
    void on_each_worker(What what) {
        // The index pairs set and worker, so the sets must be in worker order and no more than the
        // workers. The set and `what` are captured by value because the post returns before the
        // work is done.
        for (unsigned i = 0; i < connections.size(); ++i) {
            asio::post(workers.io(i), [set = connections[i], what] { what(*set); });
        }
    }

    // Waits until every connection has closed, `limit` has passed or (when `signal_ends` is set) a
    // signal has come; true when they have closed.
    asio::awaitable<bool> wait_for_close(Clock::duration limit, bool signal_ends) {
        const Clock::time_point deadline = Clock::now() + limit;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // Looks at the count about every 20 ms, so the wait can overrun its limit by about one
        // poll. With a limit of zero it does not wait at all and just reports whether everything
        // is closed.
        while (open() > 0 && Clock::now() < deadline) {
            timer.expires_after(kPoll);
            if (!signal_ends) {
                co_await timer.async_wait(use_tuple);
                continue;
            }
            // Whichever wait ends first cancels the other; index 1 is the signal's, index 0 the
            // timer's, after which the loop counts again.
            const auto woken = co_await (timer.async_wait(use_tuple) || signals.async_wait(use_tuple));
            if (woken.index() == 1) {
                TOVARLEN_LOG_WARN("tovarlen", "A second signal: stopping now");
                co_return false;
            }
        }
        // Counted afresh, because the last connection may have closed just as the limit passed.
        co_return open() == 0;
    }

    asio::awaitable<void> run() {
        const auto [error, number] = co_await signals.async_wait(use_tuple);
        // An error is no signal, so the coroutine ends and leaves the server running.
        if (error) {
            co_return;
        }
        TOVARLEN_LOG_INFO("tovarlen", "Stopping on signal {}: no new connections; {} open ones may finish within {}s",
                          number, open(), grace.count());
        // The listener is closed before the sets are asked to drain, so that new connections do
        // not keep arriving behind the request.
        stop_accepting();
        on_each_worker([](http_server::ConnectionSet& set) { set.drain(); });
        // True only when all have closed, and then the cut is skipped; a second signal and an
        // expired grace both lead into it.
        if (!co_await wait_for_close(grace, true)) {
            // From now on a further signal ends the process at once.
            signals.clear();
            std::signal(SIGTERM, SIG_DFL);
            std::signal(SIGINT, SIG_DFL);
            TOVARLEN_LOG_WARN("tovarlen",
                              "Cutting {} connections still open; their requests are logged as left by their clients",
                              open());
            on_each_worker([](http_server::ConnectionSet& set) { set.cut(); });
            // Must not wait for signals, as the set was cleared above. The result is ignored: the
            // workers are stopped even if a connection is still open after two seconds.
            co_await wait_for_close(kCutBound, false);
        }
        TOVARLEN_LOG_INFO("tovarlen", "Stopped serving");
        workers.stop();
    }
};

}  // namespace

void stop_gracefully_on_signal(runtime::Workers& workers, std::function<void()> stop_accepting,
                               std::vector<http_server::ConnectionSet*> connections, std::chrono::seconds grace) {
    // The lambda's copy of the pointer keeps the state alive while run() is suspended, long after
    // this function has returned.
    auto stop = std::make_shared<Stop>(workers, std::move(stop_accepting), std::move(connections), grace);
    asio::co_spawn(workers.io(0), [stop]() { return stop->run(); }, asio::detached);
}

}  // namespace tovarlen
