#include "logging/log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "logging/daily_file.hpp"
#include "support/test_files.hpp"

namespace tovarlen::logging {
namespace {

using testing::read_file;
using testing::split_lines;
using testing::TempDir;

const std::string kTimePattern = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";

// Installing logging changes the whole process, so these tests install it in a child process
// (a death-test fork) and read what the child wrote.

TEST(Log, StandardOutputLinesThroughTheMacros) {
    const TempDir dir;
    const auto out_path = dir.path() / "stdout";
    EXPECT_EXIT(
        {
            const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, STDOUT_FILENO);
            if (!install("tovarlen=debug", std::nullopt, true)) {
                std::exit(1);
            }
            register_secret("sk-live-1");
            int evaluations = 0;
            TOVARLEN_LOG_TRACE("tovarlen::server", "{}", ++evaluations);
            TOVARLEN_LOG_ERROR("curl", "other targets are hidden");
            TOVARLEN_LOG_DEBUG("tovarlen::server", "key {} after {} evaluations", "sk-live-1", evaluations);
            std::thread([] { TOVARLEN_LOG_INFO("tovarlen", "from {}", "another thread"); }).join();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");

    const auto lines = split_lines(read_file(out_path));
    ASSERT_EQ(lines.size(), 2u) << read_file(out_path);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(kTimePattern + R"( DEBUG ThreadId\(01\) tovarlen::server: key \[redacted\] after 0 evaluations)")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(kTimePattern + R"(  INFO ThreadId\(02\) tovarlen: from another thread)")))
        << lines[1];
}

// The exit test's log file is a FIFO that nobody reads until the process is exiting, so the writer
// thread is stuck with most lines still queued when exit begins. Exit handlers run in reverse order
// of registration: start_draining (registered after install) runs before logging's own flush, and
// finish_draining (registered before) after it, when every line must already be in the FIFO.
constexpr int kExitLines = 20'000;
const std::string kPadding(200, '.');

struct ExitDrain {
    ExitDrain(int fifo, std::filesystem::path received_file) : fifo(fifo), received_file(std::move(received_file)) {}

    int fifo;  // the read end, non-blocking
    std::filesystem::path received_file;
    std::string received;
    std::atomic<bool> stop{false};
    std::thread reader;
};
ExitDrain* exit_drain = nullptr;

void read_available(ExitDrain& drain) {
    char buffer[65536];
    for (ssize_t n; (n = read(drain.fifo, buffer, sizeof buffer)) > 0;) {
        drain.received.append(buffer, static_cast<std::size_t>(n));
    }
}

void start_draining() {
    exit_drain->reader = std::thread([] {
        while (!exit_drain->stop) {
            pollfd readable{exit_drain->fifo, POLLIN, 0};
            poll(&readable, 1, 10);
            read_available(*exit_drain);
        }
    });
}

void finish_draining() {
    exit_drain->stop = true;
    exit_drain->reader.join();
    read_available(*exit_drain);
    std::ofstream(exit_drain->received_file, std::ios::binary) << exit_drain->received;
    _exit(0);
}

void log_to_fifo_and_exit(const std::filesystem::path& dir, const std::filesystem::path& received_file) {
    const std::string log_file = daily_file_name("app.log", std::chrono::system_clock::now());
    if (chdir(dir.c_str()) != 0 || mkfifo(log_file.c_str(), 0644) != 0) {
        std::exit(1);
    }
    exit_drain = new ExitDrain{open(log_file.c_str(), O_RDONLY | O_NONBLOCK), received_file};
    std::atexit(finish_draining);
    if (!install("info", "app.log", false)) {
        std::exit(1);
    }
    std::atexit(start_draining);
    for (int i = 0; i < kExitLines; ++i) {
        TOVARLEN_LOG_INFO("tovarlen::server", "{} line {}", kPadding, i);
    }
    std::exit(0);
}

TEST(Log, QueuedFileLinesAreWrittenOnNormalExit) {
    const TempDir dir;
    const auto received_file = dir.path() / "received";
    EXPECT_EXIT(log_to_fifo_and_exit(dir.path(), received_file), ::testing::ExitedWithCode(0), "");

    const auto lines = split_lines(read_file(received_file));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kExitLines));
    for (const std::size_t i : {std::size_t{0}, lines.size() - 1}) {
        const std::string pattern = R"(\x1b\[2m)" + kTimePattern +
                                    R"(\x1b\[0m \x1b\[32m INFO\x1b\[0m \x1b\[2mtovarlen::server:\x1b\[0m \.{200} line )" +
                                    std::to_string(i);
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(pattern))) << lines[i];
    }
}

TEST(Log, FileThatCannotBeCreatedFailsInstall) {
    const TempDir dir;
    const auto installed = install("info", (dir.path() / "missing" / "app.log").string(), true);
    ASSERT_FALSE(installed.has_value());
    EXPECT_NE(installed.error().message.find("initializing rolling file appender failed"), std::string::npos)
        << installed.error().message;
    EXPECT_FALSE(enabled(Level::Error, "tovarlen"));
}

}  // namespace
}  // namespace tovarlen::logging
