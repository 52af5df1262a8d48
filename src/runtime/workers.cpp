#include "runtime/workers.hpp"

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <thread>

#include "logging/log.hpp"

namespace tovarlen::runtime {

namespace asio = boost::asio;

// A batch's first line waits this long for others, so that a busy worker writes its lines in a few
// large writes rather than one per request; and while standard output does not take a batch, the
// worker tries again this often.
constexpr auto kLogBatchDelay = std::chrono::milliseconds(5);

struct Workers::Worker {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(io);
    asio::steady_timer log_flush{io};  // armed only while a batch waits

    void schedule_log_flush() {
        log_flush.expires_after(kLogBatchDelay);
        log_flush.async_wait([this](boost::system::error_code error) {
            if (!error && !logging::flush_this_thread()) {
                schedule_log_flush();
            }
        });
    }

    void run() {
        logging::batch_this_thread([this] { schedule_log_flush(); });
        io.run();
        logging::flush_this_thread();
    }
};

Workers::Workers(unsigned count) {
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
