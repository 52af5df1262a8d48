// Log lines as the process writes them: format, colour, filter and the daily file.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "e2e/http_call.hpp"
#include "e2e/mock_backend.hpp"
#include "e2e/proxy_process.hpp"
#include "e2e/raw_socket.hpp"

namespace tovarlen::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
constexpr const char* kStartLine = "tovarlen: Starting TOVARLEN v0.1.0\n";
constexpr const char* kServerLine = "tovarlen::server: Starting TOVARLEN proxy server on 127.0.0.1:";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string read_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string utc_date() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

std::string without_colour(const std::string& text) {
    return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
}

// The whole start-up up to the listening socket, which is busy so the process ends right after: every
// start-up line is written and the run stays short.
struct BusyRun {
    BusyPort busy;
    TempDir dir;
    ExitResult result;

    BusyRun(const std::string& extra_config, const std::vector<std::string>& args, const Environment& env) {
        dir.write("tovarlen.yaml", config_yaml(busy.port(), "http://127.0.0.1:9/v1",
                                               "http://127.0.0.1:9/v1/chat/completions", extra_config));
        result = run_to_exit(args, dir, env, std::chrono::seconds(15));
    }
};

TEST(LogLines, RealLinesOnStandardOutputFollowTheFormat) {
    const std::uint16_t port = free_port();
    // A zone far from UTC: the stamps must still be UTC.
    const ProxyProcess proxy(port, config_yaml(port, "http://127.0.0.1:9/v1", "http://127.0.0.1:9/v1/chat/completions"),
                             {}, {{"NO_COLOR", "1"}, {"TZ", "XST-5:30"}});
    ASSERT_TRUE(proxy.wait_for_output(kServerLine));
    const std::vector<std::string> lines = lines_of(proxy.out());
    ASSERT_EQ(lines.size(), 3u) << proxy.out();

    const std::string time = kTime;
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex("^" + time + R"(  INFO ThreadId\(01\) tovarlen: Starting TOVARLEN v0\.1\.0$)")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(
        lines[1],
        std::regex("^" + time + R"(  INFO ThreadId\(\d\d\) tovarlen: Configuration loaded from: "tovarlen\.yaml"$)")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("^" + time +
                                                      R"(  INFO ThreadId\(\d\d\) tovarlen::server: Starting TOVARLEN )"
                                                      R"(proxy server on 127\.0\.0\.1:)" + std::to_string(port) +
                                                      R"(, dashboard at http://127\.0\.0\.1:)" +
                                                      std::to_string(port) + "/ui$")))
        << lines[2];

    std::tm stamp{};
    ASSERT_EQ(std::sscanf(lines[0].c_str(), "%d-%d-%dT%d:%d:%d", &stamp.tm_year, &stamp.tm_mon, &stamp.tm_mday,
                          &stamp.tm_hour, &stamp.tm_min, &stamp.tm_sec),
              6);
    stamp.tm_year -= 1900;
    stamp.tm_mon -= 1;
    const double off = std::difftime(std::time(nullptr), ::timegm(&stamp));
    EXPECT_LT(std::abs(off), 600.0) << "the stamp is " << off << " s away from UTC now";
}

TEST(LogLines, ColourUnlessNoColorIsSetToSomething) {
    struct Case {
        const char* what;
        Environment env;
        bool to_file;
        bool coloured;
    };
    const Case cases[] = {
        {"unset", {}, false, true},
        {"empty", {{"NO_COLOR", ""}}, false, true},
        {"one", {{"NO_COLOR", "1"}}, false, false},
        {"zero is still set", {{"NO_COLOR", "0"}}, false, false},
        {"unset, file", {}, true, true},
        {"one, file", {{"NO_COLOR", "1"}}, true, false},
    };
    const std::string thread = R"(ThreadId\(\d\d\) )";
    for (const Case& c : cases) {
        const BusyRun run(c.to_file ? "logging:\n  file: app.log\n" : "", {}, c.env);
        ASSERT_TRUE(says_address_in_use(run.result.err, run.busy.port(), "tovarlen.yaml")) << c.what << run.result.err;
        const std::string text = c.to_file ? read_text(run.dir.path() / ("app.log." + utc_date())) : run.result.out;
        EXPECT_EQ(text.find('\x1b') != std::string::npos, c.coloured) << c.what << "\n" << text;
        // Colour only wraps the parts: without it the line reads as plain.
        const std::vector<std::string> lines = lines_of(without_colour(text));
        ASSERT_FALSE(lines.empty()) << c.what;
        const std::string plain = "^" + std::string(kTime) + "  INFO " + (c.to_file ? "" : thread) +
                                  R"(tovarlen: Starting TOVARLEN v0\.1\.0$)";
        EXPECT_TRUE(std::regex_match(lines[0], std::regex(plain))) << c.what << "\n" << lines[0];
    }
}

TEST(LogLines, FilterFromTheCommandLineOrTheFile) {
    struct Case {
        std::string level;  // logging.level in the file, when not empty
        std::vector<std::string> args;
        bool start_lines;
        bool server_line;
    };
    const Case cases[] = {
        {"", {}, true, true},
        {"warn", {}, false, false},
        {"warn", {"-l", "debug"}, true, true},
        {"warn", {"--log-level=info"}, true, true},
        {"warn", {"-l", "tovarlen=loud"}, true, true},  // not a filter: "info", without a word about it
        {"info", {"-l", "foo"}, false, false},          // a bare target: only that target passes
        {"info", {"-l", "off"}, false, false},
        {"", {"-l", "warn,tovarlen::server=info"}, false, true},
        {"", {"-l", "tovarlen=info,tovarlen::server=off"}, true, false},
        {"tovarlen::server=info", {}, false, true},
    };
    for (const Case& c : cases) {
        const std::string extra = c.level.empty() ? "" : "logging:\n  level: \"" + c.level + "\"\n";
        const BusyRun run(extra, c.args, {{"NO_COLOR", "1"}});
        const std::string what = c.level + " " + (c.args.empty() ? "" : c.args.back());
        EXPECT_EQ(run.result.status, 1) << what;
        EXPECT_TRUE(says_address_in_use(run.result.err, run.busy.port(), "tovarlen.yaml")) << what << run.result.err;
        const std::string& out = run.result.out;
        EXPECT_EQ(out.find(kStartLine) != std::string::npos, c.start_lines) << what << "\n" << out;
        EXPECT_EQ(out.find("tovarlen: Configuration loaded from: \"tovarlen.yaml\"\n") != std::string::npos,
                  c.start_lines)
            << what;
        EXPECT_EQ(out.find(kServerLine) != std::string::npos, c.server_line) << what << "\n" << out;
        if (!c.start_lines && !c.server_line) {
            EXPECT_EQ(out, "") << what;
        }
    }
}

TEST(LogFile, DailyFileInTheWorkingDirectoryWhileServing) {
    const std::string before = utc_date();
    const std::uint16_t port = free_port();
    const ProxyProcess proxy(port, config_yaml(port, "http://127.0.0.1:9/v1", "http://127.0.0.1:9/v1/chat/completions",
                                               "logging:\n  file: app.log\n"));
    const std::string after = utc_date();

    // The lines arrive through the background writer while the process runs on.
    fs::path file;
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (text.find(kServerLine) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (const std::string& date : {before, after}) {
            if (fs::exists(proxy.dir().path() / ("app.log." + date))) {
                file = proxy.dir().path() / ("app.log." + date);
                text = read_text(file);
            }
        }
    }
    ASSERT_FALSE(file.empty()) << "no app.log.<date> file";
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), 3u) << text;
    const std::string time = kTime;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("^" + time + R"(  INFO tovarlen: Starting TOVARLEN v0\.1\.0$)")))
        << lines[0];
    EXPECT_TRUE(
        std::regex_match(lines[2], std::regex("^" + time + "  INFO " + kServerLine + std::to_string(port) +
                                              R"(, dashboard at http://127\.0\.0\.1:)" + std::to_string(port) + "/ui$")))
        << lines[2];
    EXPECT_EQ(proxy.out(), "");

    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(proxy.dir().path())) {
        names.insert(entry.path().filename().string());
    }
    // "state" is the usage ledger's folder, which the tests point into the directory.
    EXPECT_EQ(names, (std::set<std::string>{"tovarlen.yaml", "stdout.txt", "stderr.txt", "state",
                                            file.filename().string()}));
}

TEST(LogFile, AFileThatCannotBeCreatedStopsStartUp) {
    const BusyRun run("logging:\n  file: \"no/such/dir/app.log\"\n", {}, {{"NO_COLOR", "1"}});
    EXPECT_GT(run.result.status, 0);
    EXPECT_NE(run.result.err.find("initializing rolling file appender failed"), std::string::npos) << run.result.err;
    EXPECT_EQ(run.result.out, "");
    EXPECT_FALSE(fs::exists(run.dir.path() / "no"));
}

// Reads `fd` until what came holds `text`; false when it does not within `limit`.
bool read_until(int fd, const std::string& text, std::chrono::milliseconds limit) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (received.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            return false;
        }
        received.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

// Standard output that nobody reads fills after a few hundred lines; workers must not wait for it,
// nor stop when its reader goes away.
TEST(LogOutput, AWorkerNeverWaitsForStandardOutput) {
    MockBackend back_end;
    back_end.set_script(answer_json(200, "{}"));
    const std::uint16_t port = free_port();
    ProxyProcess proxy(port, config_yaml(port, back_end.base_url(), back_end.chat_url()), {}, {{"NO_COLOR", "1"}},
                       StandardOutput::Pipe);
    // Two lines of over 4 KB each per request: far more than the pipe and the workers' batches hold.
    const std::string body = R"({"model":")" + std::string(4096, 'm') + R"(","messages":[]})";
    for (int i = 0; i < 1000; ++i) {
        const HttpReply reply = post_json(proxy.url("/v1/chat/completions"), body);
        ASSERT_EQ(reply.status, 200) << "request " << i << " " << reply.error;
    }
    // Once the output flows again, a line says how many lines could not be written.
    ASSERT_TRUE(read_until(proxy.output_pipe(), "log lines were dropped while standard output was not taking them",
                           std::chrono::seconds(10)));
    proxy.close_output_pipe();
    for (int i = 0; i < 50; ++i) {
        const HttpReply reply = post_json(proxy.url("/v1/chat/completions"), R"({"model":"m","messages":[]})");
        ASSERT_EQ(reply.status, 200) << "after the reader left, request " << i << " " << reply.error;
    }
}

}  // namespace
}  // namespace tovarlen::e2e
