#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <curl/curl.h>
#include <memory>
#include <unordered_map>

#include "http_client/transfer_state.hpp"

namespace tovarlen::http_client::detail {

// One curl multi handle driven by Asio: curl's sockets are watched with the reactor and its timer
// is an Asio timer. The handle is not thread-safe, so every call into it, and every callback out of
// it, happens on one strand. Destroyed on that strand or after the io_context has stopped.
class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
public:
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    // No value when curl cannot make a multi handle.
    static std::shared_ptr<CurlMulti> create(boost::asio::io_context& io);
    CurlMulti(boost::asio::io_context& io, CURLM* multi);
    CurlMulti(const CurlMulti&) = delete;
    CurlMulti& operator=(const CurlMulti&) = delete;
    ~CurlMulti();

    const Strand& strand() const noexcept { return strand_; }

    // On the strand only. A transfer that ends is removed before it is told; removing one again
    // does nothing.
    CURLMcode add(TransferState& transfer);
    void remove(TransferState& transfer);

private:
    struct SocketWatch;

    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* socket_data);
    static int on_timer(CURLM* multi, long timeout_ms, void* self);
    void watch(curl_socket_t fd, int what);
    void forget(curl_socket_t fd);
    void arm(const std::shared_ptr<SocketWatch>& watch);
    void on_ready(const std::shared_ptr<SocketWatch>& watch, int event, bool failed);
    bool is_current(const std::shared_ptr<SocketWatch>& watch) const;
    void act(curl_socket_t fd, int events);
    void finish_done_transfers();

    Strand strand_;
    boost::asio::steady_timer timer_;
    CURLM* multi_;
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
};

}  // namespace tovarlen::http_client::detail
