#include "logging/fd_sink.hpp"

#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/test_files.hpp"

namespace tovarlen::logging {
namespace {

using testing::read_file;
using testing::split_lines;
using testing::TempDir;

// Lines longer than a pipe's atomic write size, written from many threads at once, still come
// out whole: each line is one letter repeated.
TEST(FdSink, LinesFromManyThreadsNeverInterleave) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
            received.append(buffer, static_cast<std::size_t>(n));
        }
    });

    constexpr int kThreads = 4;
    constexpr int kLinesEach = 50;
    {
        FdSink sink(fds[1]);
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&sink, t] {
                for (int i = 0; i < kLinesEach; ++i) {
                    sink.write(std::string(20000, static_cast<char>('a' + t)) + "\n", TimePoint{});
                }
            });
        }
        for (std::thread& writer : writers) {
            writer.join();
        }
    }
    close(fds[1]);
    reader.join();
    close(fds[0]);

    std::map<char, int> lines_per_letter;
    for (const std::string& line : split_lines(received)) {
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line, std::string(20000, line.front()));
        ++lines_per_letter[line.front()];
    }
    EXPECT_EQ(lines_per_letter, (std::map<char, int>{{'a', kLinesEach}, {'b', kLinesEach}, {'c', kLinesEach},
                                                     {'d', kLinesEach}}));
}

}  // namespace
}  // namespace tovarlen::logging
