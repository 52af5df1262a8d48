/*
 * Tests a host and port by opening a TCP connection and closing it at once, without sending data.
 * Two detached coroutines share one Probe: one resolves the name and tries the addresses in turn,
 * the other waits on a timer. Whichever settles first sets its flag, finished or timed_out, and
 * the other reads that flag and stays silent, so the outcome is logged once.
 */
#include "relay/probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "error/io_error.hpp"
#include "logging/log.hpp"

namespace tovarlen {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kProbeLimit = std::chrono::seconds(5);
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string failure_text(const boost::system::error_code& error) {
    // A code's value is an errno only in the system category; other categories number their errors
    // their own way, so their own message is used.
    if (error.category() == boost::system::system_category()) {
        return IoError::from_errno(error.value()).display();
    }
    return error.message();
}

// Everything one probe owns; its operations all run on the worker that started it.
struct Probe {
    // The limit starts to run here, so the name lookup and all connection attempts share one
    // budget of five seconds.
    explicit Probe(const asio::any_io_executor& executor)
        : resolver(executor), socket(executor), timer(executor, kProbeLimit) {}

    tcp::resolver resolver;
    tcp::socket socket;
    asio::steady_timer timer;
    bool finished = false;
    bool timed_out = false;
};

// No value when a connection opened; otherwise why none did.
asio::awaitable<std::optional<std::string>> try_connect(Probe& probe, std::string host, std::string port) {
    auto [resolve_error, results] = co_await probe.resolver.async_resolve(host, port, use_tuple);
    if (resolve_error) {
        co_return "failed to lookup address information: " + resolve_error.message();
    }
    if (results.empty()) {
        co_return "could not resolve to any address";
    }
    boost::system::error_code last;
    for (const auto& entry : results) {
        boost::system::error_code ignored;
        // Closing the socket after a failed attempt lets async_connect open a new one in the next
        // endpoint's address family, so IPv6 and IPv4 results can be mixed.
        probe.socket.close(ignored);
        auto [connect_error] = co_await probe.socket.async_connect(entry.endpoint(), use_tuple);
        if (!connect_error) {
            probe.socket.close(ignored);
            co_return std::nullopt;
        }
        last = connect_error;
        // Closing the socket at the limit makes the pending connect fail; without this check the
        // loop would go on to the next address.
        if (probe.timed_out) {
            break;
        }
    }
    co_return failure_text(last);
}

asio::awaitable<void> run_probe(std::shared_ptr<Probe> probe, std::string target) {
    // The last colon separates the port: "[::1]:8080" gives "[::1]" and "8080", and the brackets
    // then come off to leave "::1". Without a colon the whole target is the host and the port is
    // empty.
    const std::size_t colon = target.rfind(':');
    std::string host = target.substr(0, colon);
    std::string port = colon == std::string::npos ? std::string() : target.substr(colon + 1);
    if (host.starts_with('[') && host.ends_with(']')) {
        host = host.substr(1, host.size() - 2);  // the resolver takes an IPv6 address bare
    }
    std::optional<std::string> failure = co_await try_connect(*probe, std::move(host), std::move(port));
    probe->finished = true;
    probe->timer.cancel();
    if (probe->timed_out) {
        co_return;  // the limit has reported it
    }
    if (failure) {
        TOVARLEN_LOG_ERROR("tovarlen::server", "TCP probe {} \u2192 unreachable: {}", target, *failure);
    } else {
        TOVARLEN_LOG_INFO("tovarlen::server", "TCP probe {} \u2192 reachable", target);
    }
}

// At the limit, whatever is in progress is abandoned and the time-out is reported.
// A name lookup already running cannot be interrupted, so the line is written here, on time.
asio::awaitable<void> enforce_limit(std::shared_ptr<Probe> probe, std::string target) {
    auto [error] = co_await probe->timer.async_wait(use_tuple);
    // When run_probe cancels the timer, the wait ends with an error. The flag covers a timer that
    // had already expired when the probe finished, where the cancel comes too late.
    if (!error && !probe->finished) {
        probe->timed_out = true;
        TOVARLEN_LOG_ERROR("tovarlen::server", "TCP probe {} \u2192 timed out (5s)", target);
        boost::system::error_code ignored;
        probe->resolver.cancel();
        probe->socket.close(ignored);
    }
}

}  // namespace

void probe_upstream(const asio::any_io_executor& executor, std::string_view target) {
    // Each coroutine holds its own share of the probe and its own copy of the target, because both
    // outlive this call and the caller's view may not.
    auto probe = std::make_shared<Probe>(executor);
    asio::co_spawn(executor, enforce_limit(probe, std::string(target)), asio::detached);
    asio::co_spawn(executor, run_probe(probe, std::string(target)), asio::detached);
}

}  // namespace tovarlen
