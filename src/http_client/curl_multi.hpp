#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <curl/curl.h>
#include <memory>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "http_client/transfer_state.hpp"

namespace tovarlen::http_client::detail {

// One curl multi handle driven by one worker's io_context: curl's sockets are watched with its
// reactor and curl's timer is an Asio timer. The handle is not thread-safe, and it needs no lock:
// every call into it, and every callback out of it, happens on the worker's one thread (checked).
// It keeps the client's connection pool, and the easy handles of finished transfers for reuse.
//
// curl looks over its pool only when a transfer starts: a quiet client would keep a connection
// the back end has closed, or one idle past the pool's limit, open for good. So while no transfer
// runs, the pool is looked at every second, and closed whole once one of its connections has been
// closed by the back end or the client has been idle for the pool's limit.
class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
public:
    // No value when curl cannot make a multi handle.
    static std::shared_ptr<CurlMulti> create(boost::asio::io_context& io, const ClientSettings& settings);
    CurlMulti(boost::asio::io_context& io, CURLM* multi, const ClientSettings& settings);
    CurlMulti(const CurlMulti&) = delete;
    CurlMulti& operator=(const CurlMulti&) = delete;
    ~CurlMulti();

    boost::asio::io_context::executor_type executor() const noexcept { return io_.get_executor(); }

    // An easy handle for the next request: a used one when there is one.
    Expected<std::unique_ptr<TransferState>, HttpError> acquire();
    // Takes a handle back; one that curl did not finish with is cleaned up instead.
    void recycle(std::unique_ptr<TransferState> transfer);

    // A transfer that ends is removed before it is told; removing one again does nothing.
    CURLMcode add(TransferState& transfer);
    void remove(TransferState& transfer);

    // The connections in the pool and of the transfers running.
    std::size_t connections() const noexcept { return connections_.size(); }

private:
    struct SocketWatch;

    static void configure(CURLM* multi, CurlMulti* self);
    void schedule_sweep();
    void sweep();
    // Whether a pooled connection was closed (or written to) by the back end.
    bool pool_has_closed_connection() const;
    // Closes every pooled connection: the multi handle is made anew.
    void close_pool();

    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* socket_data);
    static int on_timer(CURLM* multi, long timeout_ms, void* self);
    static curl_socket_t open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
    static int close_socket(void* self, curl_socket_t fd);
    void schedule_timeout(std::chrono::milliseconds after);
    void watch(curl_socket_t fd, int what);
    void forget(curl_socket_t fd);
    void arm(const std::shared_ptr<SocketWatch>& watch);
    void on_ready(const std::shared_ptr<SocketWatch>& watch, int event, bool failed);
    bool is_current(const std::shared_ptr<SocketWatch>& watch) const;
    void act(curl_socket_t fd, int events);
    void finish_done_transfers();
    void assert_on_worker() const;

    boost::asio::io_context& io_;
    boost::asio::steady_timer timer_;
    bool timer_armed_ = false;
    CURLM* multi_;
    ClientSettings settings_;
    std::thread::id worker_;  // the thread of the first call; every later call must come from it
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
    // Connection sockets opened through open_socket and not closed yet: they stay watched between
    // transfers (an idle pooled connection costs no epoll registration per request).
    std::unordered_set<curl_socket_t> connections_;
    std::vector<std::unique_ptr<TransferState>> idle_;
    std::unordered_set<CURL*> running_;  // added and not removed
    std::chrono::steady_clock::time_point last_ended_;  // of the last transfer
    boost::asio::steady_timer sweep_timer_;
    bool sweep_armed_ = false;
};

}  // namespace tovarlen::http_client::detail
