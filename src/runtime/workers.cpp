/*
 * Gives each worker an io_context of its own and runs them side by side, worker 0 on the caller's
 * thread, until stop() ends them all.
 */
#include "runtime/workers.hpp"

#include <thread>

namespace tovarlen::runtime {

namespace asio = boost::asio;

struct Workers::Worker {
    asio::io_context io{1};
    // Without this guard run() would return as soon as the worker had no work left.
    asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(io);

    void run() { io.run(); }
};

Workers::Workers(unsigned count) {
    // A count of 0 still makes one worker, since run() needs workers_[0].
    for (unsigned i = 0; i < std::max(count, 1u); ++i) {
        workers_.push_back(std::make_unique<Worker>());
    }
}

Workers::~Workers() = default;

asio::io_context& Workers::io(unsigned index) {
    return workers_.at(index)->io;
}

void Workers::stop() {
    for (const auto& worker : workers_) {
        worker->io.stop();
    }
}

void Workers::run() {
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < workers_.size(); ++i) {
        threads.emplace_back([worker = workers_[i].get()] { worker->run(); });
    }
    workers_[0]->run();
    for (std::thread& thread : threads) {
        thread.join();
    }
}

}  // namespace tovarlen::runtime
