#include "runtime/workers.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <thread>

#include "logging/log.hpp"

namespace tovarlen::runtime {

namespace asio = boost::asio;

// While standard output does not take a batch, the worker tries again this often.
constexpr auto kLogRetry = std::chrono::milliseconds(10);

struct Workers::Worker {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(io);
    asio::steady_timer log_retry{io};

    // A batch is written once the handlers ready now have run: one write for all of their lines.
    void schedule_log_flush() {
        asio::post(io, [this] { flush_log(); });
    }

    void flush_log() {
        if (!logging::flush_this_thread()) {
            log_retry.expires_after(kLogRetry);
            log_retry.async_wait([this](boost::system::error_code error) {
                if (!error) {
                    flush_log();
                }
            });
        }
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
