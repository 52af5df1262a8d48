#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "config/config.hpp"
#include "error/error.hpp"
#include "http_client/http_client.hpp"
#include "pipeline/pipeline.hpp"
#include "server/bind_address.hpp"
#include "server/stats.hpp"

namespace tovarlen {

// The statistics with the lock every reader and writer takes.
struct SharedStats {
    mutable std::shared_mutex mutex;
    Stats stats;
};

// What every request handler shares. The configuration and pipeline belong to each copy; the
// client, the counter and the statistics are shared by all copies.
struct AppState {
    Config config;
    Pipeline pipeline;
    http_client::HttpClient http_client;
    // Requests that reached the chat handler. An atomic gives the same whole-update guarantee a
    // lock would, without one.
    std::shared_ptr<std::atomic<std::uint64_t>> requests_processed;
    std::shared_ptr<SharedStats> stats;

    // A copy with its own configuration and a newly built pipeline, sharing the rest.
    Expected<AppState, Error> clone(boost::asio::io_context& io) const;
};

struct Server {
    AppState state;
    BindAddress address;

    // Checks the listening address, builds the pipeline and the shared client.
    static Expected<Server, Error> create(boost::asio::io_context& io, Config config);
};

}  // namespace tovarlen
