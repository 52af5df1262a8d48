/*
 * Holds the process's single logger and redactor and the free functions that reach them. install()
 * opens the output, wraps it in the ordering writer, builds the logger and publishes it through an
 * atomic pointer. Logging calls load that pointer without the install lock; while it is null,
 * events are dropped and flush() does nothing. Secrets go to the redactor directly, so they can be
 * registered before install().
 */
#include "logging/log.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <unistd.h>

#include "logging/daily_file.hpp"
#include "logging/fd_sink.hpp"
#include "logging/filter.hpp"
#include "logging/logger.hpp"
#include "logging/ordered_sink.hpp"
#include "logging/redactor.hpp"
#include "logging/thread_number.hpp"

namespace tovarlen::logging {
namespace {

// The process's logger is never destroyed: worker threads may still log while the process exits.
std::atomic<Logger*> installed_logger{nullptr};

// Created on first use and never deleted, so the reference handed to the logger stays valid while
// the process exits.
Redactor& process_redactor() {
    static Redactor* redactor = new Redactor;
    return *redactor;
}

TimePoint system_now() {
    return std::chrono::system_clock::now();
}

// The output, behind the one writer that keeps every thread's lines in time order.
Expected<std::unique_ptr<Sink>, InstallError> open_sink(const std::optional<std::string>& file) {
    std::unique_ptr<Sink> output;
    if (file) {
        auto daily = DailyFile::open(*file, system_now());
        if (!daily) {
            return Unexpected{InstallError{"initializing rolling file appender failed: " + daily.error()}};
        }
        output = std::move(*daily);
    } else {
        output = std::make_unique<FdSink>(STDOUT_FILENO);
    }
    const bool to_file = file.has_value();
    // The notice about dropped lines goes out as an ordinary log event, so the filter applies to
    // it too.
    return std::unique_ptr<Sink>(std::make_unique<OrderedSink>(std::move(output), &system_now, [to_file](std::uint64_t dropped) {
        TOVARLEN_LOG_WARN("tovarlen", "{} log lines were dropped while {} was not taking them", dropped,
                          to_file ? "the log file" : "standard output");
    }));
}

void flush_at_exit() {
    flush();
}

}  // namespace

Expected<std::monostate, InstallError> install(std::string_view filter_text, const std::optional<std::string>& file,
                                               bool no_color) {
    // Held from the check to the store, so two simultaneous calls cannot both install a logger.
    static std::mutex install_mutex;
    std::lock_guard lock(install_mutex);
    if (installed_logger.load(std::memory_order_acquire) != nullptr) {
        return Unexpected{InstallError{"logging is already installed"}};
    }
    auto sink = open_sink(file);
    if (!sink) {
        // Nothing has been published yet, so a later call may try again.
        return Unexpected{std::move(sink).error()};
    }
    current_thread_number();  // the installing thread is ThreadId(01)
    auto* logger = new Logger(Filter::parse(filter_text), !no_color, std::move(*sink), process_redactor(), &system_now);
    // Release pairs with the acquire loads below: a thread that sees the pointer also sees the
    // finished logger.
    installed_logger.store(logger, std::memory_order_release);
    // The logger is never destroyed, so no destructor would write out the waiting lines at exit.
    std::atexit(flush_at_exit);
    return std::monostate{};
}

bool enabled(Level level, std::string_view target) noexcept {
    const Logger* logger = installed_logger.load(std::memory_order_acquire);
    return logger != nullptr && logger->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
    if (Logger* logger = installed_logger.load(std::memory_order_acquire)) {
        logger->write(level, target, message);
    }
}

void register_secret(std::string secret) {
    process_redactor().register_secret(std::move(secret));
}

void register_url_credential(std::string userinfo) {
    process_redactor().register_url_credential(std::move(userinfo));
}

void flush() {
    if (Logger* logger = installed_logger.load(std::memory_order_acquire)) {
        logger->flush();
    }
}

}  // namespace tovarlen::logging
