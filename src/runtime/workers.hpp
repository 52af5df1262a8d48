#pragma once

// One thread per processor, each running an io_context of its own (concurrency hint 1). A
// connection is served from accept to close on the worker it was handed to: its requests and their
// back-end transfers never leave that thread, so nothing on the request path hops between threads
// (its log lines go to the log's one writer thread, see logging/ordered_sink.hpp).

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <vector>

namespace tovarlen::runtime {

class Workers {
public:
    explicit Workers(unsigned count);
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers();

    unsigned size() const noexcept { return static_cast<unsigned>(workers_.size()); }
    boost::asio::io_context& io(unsigned index);

    // Runs every worker until its io_context stops: worker 0 on the calling thread, the others on
    // threads of their own.
    void run();
    // Stops every worker's io_context, so that run() returns. From any thread.
    void stop();

private:
    struct Worker;
    std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace tovarlen::runtime
