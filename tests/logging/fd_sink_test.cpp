#include "logging/fd_sink.hpp"

#include <csignal>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "support/test_files.hpp"

namespace tovarlen::logging {
namespace {

using testing::split_lines;
using namespace std::chrono_literals;

std::string read_available(int fd) {
    std::string received;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
}

// A pipe nobody reads: the flush gives up after the stall limit, the lines it could not write are
// counted as lost, and a line the pipe took in part is finished before the next one, so that the
// output never holds a line joined to another.
TEST(FdSink, AStalledOutputLosesWholeLinesAndNeverJoinsTwo) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    const std::string long_line = std::string(10'000, 'a') + "\n";
    {
        FdSink sink(fds[1], 20ms);
        for (int i = 0; i < 20; ++i) {  // 200 KB, past what a pipe holds
            sink.write(long_line, TimePoint{});
        }
        sink.flush();
        EXPECT_GT(sink.lines_lost(), 0u);
        EXPECT_LT(sink.lines_lost(), 20u);
        std::string received = read_available(fds[0]);
        sink.write("after\n", TimePoint{});
        sink.flush();
        received += read_available(fds[0]);
        const auto lines = split_lines(received);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.size() - 1, 20u - sink.lines_lost());
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            EXPECT_EQ(lines[i] + "\n", long_line) << "line " << i;
        }
        EXPECT_EQ(lines.back(), "after");
    }
    close(fds[0]);
    close(fds[1]);
}

// A reader that has gone: every later line is lost and counted, and writing never stops the caller.
TEST(FdSink, AnOutputWhoseReaderLeftLosesEveryLaterLine) {
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    FdSink sink(fds[1], 20ms);
    for (int i = 0; i < 3; ++i) {
        sink.write("line\n", TimePoint{});
        sink.flush();
    }
    EXPECT_EQ(sink.lines_lost(), 3u);
    close(fds[1]);
}

}  // namespace
}  // namespace tovarlen::logging
