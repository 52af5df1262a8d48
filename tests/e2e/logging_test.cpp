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

// A regular expression for a UTC stamp with microseconds, 27 characters long; stamps_of cuts lines
// at that length. The three texts below are plain and mostly used for searching.
constexpr const char* kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
// It starts with the target and ends with the newline, so a search finds it whatever stamp and
// thread stand before it, but only when the line is complete and without colour.
constexpr const char* kStartLine = "tovarlen: Starting TOVARLEN v0.1.0\n";
constexpr const char* kServerLine = "tovarlen::server: Starting TOVARLEN proxy server on 127.0.0.1:";
constexpr const char* kDashboardLine = "tovarlen::server: Dashboard at http://127.0.0.1:";

// A last piece without a newline counts as a line too, so text caught in the middle of a write can
// give a shortened last entry. Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A file that cannot be opened gives empty text rather than an error, which lets a polling caller
// simply try again.
std::string read_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The suffix of the daily log file, as in "app.log.2024-03-05". It is taken in UTC, whatever zone
// the tests run in.
std::string utc_date() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

// Removes the escape sequences that set colours: ESC, '[', digits and semicolons, 'm'.
// "\x1b[32mINFO\x1b[0m" becomes "INFO".
std::string without_colour(const std::string& text) {
    return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
}

// The whole start-up up to the listening socket, which is busy so the process ends right after: every
// start-up line is written and the run stays short.
struct BusyRun {
    // Declared first because the constructor needs its port for the configuration. It stays a
    // member, so the port remains taken during the run and tests can compare its number with the
    // error message.
    BusyPort busy;
    TempDir dir;
    ExitResult result;

    BusyRun(const std::string& extra_config, const std::vector<std::string>& args, const Environment& env) {
        dir.write("tovarlen.yaml", config_yaml(busy.port(), "http://127.0.0.1:9/v1",
                                               "http://127.0.0.1:9/v1/chat/completions", extra_config));
        // The configuration has to be in the folder before this call, as the process reads it
        // during start-up. The call comes back when the process has ended, so tests can read its
        // log file without polling.
        result = run_to_exit(args, dir, env, std::chrono::seconds(15));
    }
};

TEST(LogLines, RealLinesOnStandardOutputFollowTheFormat) {
    const std::uint16_t port = free_port();
    // A zone far from UTC: the stamps must still be UTC.
    const ProxyProcess proxy(port, config_yaml(port, "http://127.0.0.1:9/v1", "http://127.0.0.1:9/v1/chat/completions"),
                             {}, {{"NO_COLOR", "1"}, {"TZ", "XST-5:30"}});
    // The dashboard line is the last of the four start-up lines; waiting for it keeps the count
    // below from being taken too early.
    ASSERT_TRUE(proxy.wait_for_output(kDashboardLine));
    const std::vector<std::string> lines = lines_of(proxy.out());
    // An ASSERT, since the checks below index lines[0] to lines[3]. It also fails when start-up
    // gains a line.
    ASSERT_EQ(lines.size(), 4u) << proxy.out();

    const std::string time = kTime;
    // The first line must come from thread 01, while the later ones may come from any thread with
    // a two-digit number.
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex("^" + time + R"(  INFO ThreadId\(01\) tovarlen: Starting TOVARLEN v0\.1\.0$)")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(
        lines[1],
        std::regex("^" + time + R"(  INFO ThreadId\(\d\d\) tovarlen: Configuration loaded from: "tovarlen\.yaml"$)")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("^" + time +
                                                      R"(  INFO ThreadId\(\d\d\) tovarlen::server: Starting TOVARLEN )"
                                                      R"(proxy server on 127\.0\.0\.1:)" + std::to_string(port) + "$")))
        << lines[2];
    // The dashboard's address in a line of its own, once the port is open.
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("^" + time + R"(  INFO ThreadId\(\d\d\) )" + kDashboardLine +
                                                      std::to_string(port) + "/ui$")))
        << lines[3];

    std::tm stamp{};
    // Reads the six whole numbers and stops before the fraction of a second.
    ASSERT_EQ(std::sscanf(lines[0].c_str(), "%d-%d-%dT%d:%d:%d", &stamp.tm_year, &stamp.tm_mon, &stamp.tm_mday,
                          &stamp.tm_hour, &stamp.tm_min, &stamp.tm_sec),
              6);
    // std::tm counts years from 1900 and months from 0, so 2024-03 has to become 124 and 2.
    stamp.tm_year -= 1900;
    stamp.tm_mon -= 1;
    // timegm takes the fields as UTC. Local time written with a "Z" would be 5:30 h, or 19800 s,
    // ahead in the zone set above, far outside the 600 s left for slow runs.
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
    // An empty NO_COLOR counts as unset, while "0" counts as set: what matters is that there is a
    // value, not what it says. Colour does not depend on the destination, so a log file gets it as
    // well.
    const Case cases[] = {
        {"unset", {}, false, true},
        {"empty", {{"NO_COLOR", ""}}, false, true},
        {"one", {{"NO_COLOR", "1"}}, false, false},
        {"zero is still set", {{"NO_COLOR", "0"}}, false, false},
        {"unset, file", {}, true, true},
        {"one, file", {{"NO_COLOR", "1"}}, true, false},
    };
    // Thread numbers appear on standard output only; lines in a file go straight from the level to
    // the target.
    const std::string thread = R"(ThreadId\(\d\d\) )";
    for (const Case& c : cases) {
        const BusyRun run(c.to_file ? "logging:\n  file: app.log\n" : "", {}, c.env);
        // Shows that the run got as far as opening the port. A process that stopped earlier would
        // make the checks on the log text meaningless.
        ASSERT_TRUE(says_address_in_use(run.result.err, run.busy.port(), "tovarlen.yaml")) << c.what << run.result.err;
        const std::string text = c.to_file ? read_text(run.dir.path() / ("app.log." + utc_date())) : run.result.out;
        EXPECT_EQ(text.find('\x1b') != std::string::npos, c.coloured) << c.what << "\n" << text;
        // Colour only wraps the parts: without it the line reads as plain.
        const std::vector<std::string> lines = lines_of(without_colour(text));
        // Without this, a run that logged nothing would have lines[0] read past the end.
        ASSERT_FALSE(lines.empty()) << c.what;
        const std::string plain = "^" + std::string(kTime) + "  INFO " + (c.to_file ? "" : thread) +
                                  R"(tovarlen: Starting TOVARLEN v0\.1\.0$)";
        EXPECT_TRUE(std::regex_match(lines[0], std::regex(plain))) << c.what << "\n" << lines[0];
    }
}

TEST(LogLines, FilterFromTheCommandLineOrTheFile) {
    struct Case {
        // Start-up logs under two targets, "tovarlen" and "tovarlen::server". The two flags below
        // say which of them the filter lets through.
        std::string level;  // logging.level in the file, when not empty
        std::vector<std::string> args;
        bool start_lines;
        bool server_line;
    };
    // The command line replaces the level from the file, as "warn" with "-l debug" shows. Within
    // one filter the more exact target wins: "tovarlen=info,tovarlen::server=off" silences the
    // server although "tovarlen" is a prefix of its name. A filter that names one target and gives
    // no general level silences the rest.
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
        // The section is left out when there is no level, which tests the default. The level goes
        // in quotes so that YAML takes a filter with colons as one string.
        const std::string extra = c.level.empty() ? "" : "logging:\n  level: \"" + c.level + "\"\n";
        const BusyRun run(extra, c.args, {{"NO_COLOR", "1"}});
        const std::string what = c.level + " " + (c.args.empty() ? "" : c.args.back());
        EXPECT_EQ(run.result.status, 1) << what;
        // The error has to reach standard error under each filter, even "off", so that a failed
        // start is never silent.
        EXPECT_TRUE(says_address_in_use(run.result.err, run.busy.port(), "tovarlen.yaml")) << what << run.result.err;
        const std::string& out = run.result.out;
        EXPECT_EQ(out.find(kStartLine) != std::string::npos, c.start_lines) << what << "\n" << out;
        // Logged under the same target as the start line, so the same flag decides about both.
        EXPECT_EQ(out.find("tovarlen: Configuration loaded from: \"tovarlen.yaml\"\n") != std::string::npos,
                  c.start_lines)
            << what;
        EXPECT_EQ(out.find(kServerLine) != std::string::npos, c.server_line) << what << "\n" << out;
        if (!c.start_lines && !c.server_line) {
            // The searches above would miss a line with other wording; an empty output proves that
            // nothing got past the filter.
            EXPECT_EQ(out, "") << what;
        }
    }
}

TEST(LogFile, DailyFileInTheWorkingDirectoryWhileServing) {
    // The date is taken before and after the start, because midnight UTC may fall in between and
    // the file carries the date of one side.
    const std::string before = utc_date();
    const std::uint16_t port = free_port();
    const ProxyProcess proxy(port, config_yaml(port, "http://127.0.0.1:9/v1", "http://127.0.0.1:9/v1/chat/completions",
                                               "logging:\n  file: app.log\n"));
    const std::string after = utc_date();

    // The lines arrive through the background writer while the process runs on.
    fs::path file;
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ends at the last start-up line or after ten seconds. A timeout is not reported here: the
    // checks after the loop fail and show what text was found.
    while (text.find(kDashboardLine) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (const std::string& date : {before, after}) {
            // Checked first so that `file` stays empty when neither name exists, which the ASSERT
            // after the loop relies on.
            if (fs::exists(proxy.dir().path() / ("app.log." + date))) {
                file = proxy.dir().path() / ("app.log." + date);
                text = read_text(file);
            }
        }
    }
    ASSERT_FALSE(file.empty()) << "no app.log.<date> file";
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), 4u) << text;
    const std::string time = kTime;
    // Lines in the file have the same form as on standard output but no ThreadId.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("^" + time + R"(  INFO tovarlen: Starting TOVARLEN v0\.1\.0$)")))
        << lines[0];
    EXPECT_TRUE(
        std::regex_match(lines[2], std::regex("^" + time + "  INFO " + kServerLine + std::to_string(port) + "$")))
        << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("^" + time + "  INFO " + kDashboardLine + std::to_string(port) +
                                                      "/ui$")))
        << lines[3];
    // The file replaces standard output; the lines are not written to both.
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
    // The port is busy here as well, yet the log file has to be what stops the process: no line
    // comes out on standard output, and the missing folders are not created.
    const BusyRun run("logging:\n  file: \"no/such/dir/app.log\"\n", {}, {{"NO_COLOR", "1"}});
    EXPECT_GT(run.result.status, 0);
    EXPECT_NE(run.result.err.find("initializing rolling file appender failed"), std::string::npos) << run.result.err;
    EXPECT_EQ(run.result.out, "");
    EXPECT_FALSE(fs::exists(run.dir.path() / "no"));
}

// Reads `fd` until what came holds `text`; false when it does not within `limit`.
bool read_until(int fd, const std::string& text, std::chrono::milliseconds limit) {
    // Keeps what has been read so far, so that a text split over two reads is still found.
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (received.find(text) == std::string::npos) {
        // Worked out again in each round, so `limit` bounds the whole wait and not a single poll.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        // The time left is tested before poll is called, because poll takes a negative timeout as
        // waiting without end. A result of 0 means the time ran out, a negative one an error; both
        // give false.
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // 0 means the writing side is closed and a negative value is an error; in neither case can
        // the text still come.
        if (got <= 0) {
            return false;
        }
        // The buffer has no terminating zero, so the count decides how much is valid.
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
    // With Pipe, the test holds the reading end and leaves it alone during the first loop, so the
    // output backs up.
    ProxyProcess proxy(port, config_yaml(port, back_end.base_url(), back_end.chat_url()), {}, {{"NO_COLOR", "1"}},
                       StandardOutput::Pipe);
    // Two lines of over 4 KB each per request: far more than the pipe and the workers' batches hold.
    const std::string body = R"({"model":")" + std::string(4096, 'm') + R"(","messages":[]})";
    for (int i = 0; i < 1000; ++i) {
        const HttpReply reply = post_json(proxy.url("/v1/chat/completions"), body);
        // A worker stuck on a write to the full pipe would show up here as a missing answer, with
        // the number of the request at which it happened.
        ASSERT_EQ(reply.status, 200) << "request " << i << " " << reply.error;
    }
    // Once the output flows again, a line says how many lines could not be written.
    ASSERT_TRUE(read_until(proxy.output_pipe(), "log lines were dropped while standard output was not taking them",
                           std::chrono::seconds(10)));
    // From here on, a write to the pipe fails with EPIPE and raises SIGPIPE, which by default ends
    // a process. The fifty answers below show that the proxy lives on.
    proxy.close_output_pipe();
    for (int i = 0; i < 50; ++i) {
        const HttpReply reply = post_json(proxy.url("/v1/chat/completions"), R"({"model":"m","messages":[]})");
        ASSERT_EQ(reply.status, 200) << "after the reader left, request " << i << " " << reply.error;
    }
}

// The lines of a request as each flow words them, exactly: its request line, then its end.
TEST(LogLines, EachFlowsRequestLinesWordForWord) {
    MockBackend remote;
    // One mock serves as upstream and as local model. It looks for the exact text "stream":true,
    // without spaces, to choose between an event stream and a JSON answer.
    remote.set_script([](ServerConnection& connection, const ReceivedRequest& request) {
        if (request.body.find(R"("stream":true)") != std::string::npos) {
            return answer_stream(200, {"data: {\"choices\":[]}\n\n", "data: [DONE]\n\n"})(connection, request);
        }
        return answer_json(200, R"({"choices":[]})")(connection, request);
    });
    const std::uint16_t port = free_port();
    const ProxyProcess proxy(port, config_yaml(port, remote.base_url(), remote.chat_url()));
    // A fragment that starts with a comma and lacks the closing brace: the requests below put the
    // model before it and "}" after it.
    const std::string messages = R"(,"messages":[{"role":"user","content":"explain the design of this module"}])";
    ASSERT_EQ(post_json(proxy.url("/v1/chat/completions"), R"({"model":"m1")" + messages + "}").status, 200);
    // Waiting for the closing line before the next request fixes the order of the lines, so they
    // can be compared by position.
    ASSERT_TRUE(proxy.wait_for_output("Non-stream complete"));
    ASSERT_EQ(post_json(proxy.url("/v1/chat/completions"), R"({"model":"m1","stream":true)" + messages + "}").status, 200);
    ASSERT_TRUE(proxy.wait_for_output("Stream complete"));
    ASSERT_EQ(post_json(proxy.url("/v1/chat/completions"), R"({"model":"local-model")" + messages + "}").status, 200);
    ASSERT_TRUE(proxy.wait_for_output("Local LLM complete"));

    std::vector<std::string> lines = lines_of(proxy.out());
    // Erasing four lines below is valid only when there are at least four.
    ASSERT_GE(lines.size(), 4u);
    lines.erase(lines.begin(), lines.begin() + 4);  // the start-up lines
    const std::string head = std::string("^") + kTime + R"(  INFO ThreadId\(\d\d\) tovarlen::server: )";
    // Three pairs, one per flow. The closing lines differ: a plain answer gives the status, a
    // stream gives its bytes, and the local model gives neither. Times and sizes vary between
    // runs, so the patterns fix only their form.
    const std::vector<std::string> expected = {
        head + R"(Chat completion request: model=m1, messages=1, stream=false, bypass=false$)",
        head + R"(Non-stream complete \(model=m1 elapsed=\d+\.\ds status=200 OK\)$)",
        head + R"(Chat completion request: model=m1, messages=1, stream=true, bypass=false$)",
        head + R"(Stream complete \(model=m1 elapsed=\d+\.\ds bytes=\d+\)$)",
        head + R"(Chat completion request: model=local-model, messages=1, stream=false, bypass=false$)",
        head + R"(Local LLM complete \(model=local-model elapsed=\d+\.\ds\)$)",
    };
    // Stops before a short list is indexed, and rejects extra lines, which the loop would not see.
    ASSERT_EQ(lines.size(), expected.size()) << proxy.out();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i];
    }
}

// The stamps of `text`'s lines, in the order the lines stand.
std::vector<std::string> stamps_of(const std::string& text) {
    std::vector<std::string> stamps;
    for (const std::string& line : lines_of(text)) {
        // 10 characters of date, "T", 8 of time, a dot, 6 digits and "Z" make 27. The cut is by
        // position, so the lines must begin with the stamp and not with a colour sequence.
        stamps.push_back(line.substr(0, 27));
    }
    return stamps;
}

// Two workers serving requests that overlap: whatever worker wrote a line, the output holds the
// lines in the order of their time stamps, on standard output and in the daily file alike.
TEST(LogLines, TheLinesOfTwoWorkersComeInTimeStampOrder) {
    MockBackend back_end;
    back_end.set_script(answer_json(200, R"({"choices":[]})"));
    for (const bool to_file : {false, true}) {
        const std::uint16_t port = free_port();
        std::string config = config_yaml(port, back_end.base_url(), back_end.chat_url(),
                                         to_file ? "logging:\n  file: app.log\n" : "");
        // "server:\n" is 8 characters long, so the new line lands right below it, and its two
        // spaces make it a key of that section. The configuration must contain that text, as a
        // failed find is not caught here.
        config.insert(config.find("server:\n") + 8, "  workers: 2\n");
        const ProxyProcess proxy(port, config);
        std::vector<HttpCall> calls;
        for (int i = 0; i < 40; ++i) {
            // A different model for each call, "m0" to "m39", makes the lines of a request
            // recognizable in the output printed on failure.
            calls.push_back({"POST", proxy.url("/v1/chat/completions"), {"content-type: application/json"},
                             R"({"model":"m)" + std::to_string(i) + R"(","messages":[]})"});
        }
        for (int round = 0; round < 3; ++round) {
            // The forty calls of a round run at once on connections of their own, which gives both
            // workers something to do at the same time.
            for (const HttpReply& reply : perform_together(calls)) {
                ASSERT_EQ(reply.status, 200) << reply.error;
            }
        }
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            text = to_file ? read_text(proxy.dir().path() / ("app.log." + utc_date())) : proxy.out();
            // 3 rounds of 40 requests with 2 lines each are 240 lines, and start-up adds 4. Lines
            // may be written after the answers, so the text is read again until 244 newlines are
            // there or the time is up.
            if (std::count(text.begin(), text.end(), '\n') >= 4 + 240) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const std::vector<std::string> stamps = stamps_of(text);
        ASSERT_GE(stamps.size(), 4u + 240u) << text;
        // Stamps of one width sort as text in the order of time. Equal neighbours pass, since two
        // lines may share a microsecond.
        EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end())) << text;
        // Only standard output names the thread, so the file run cannot make this check. Without
        // it, one worker doing all the work would pass the order check for no reason.
        if (!to_file) {
            // Both workers wrote request lines.
            std::set<std::string> threads;
            for (const std::string& line : lines_of(text)) {
                if (line.find("Non-stream complete") != std::string::npos) {
                    // "ThreadId(01)" is 12 characters long.
                    threads.insert(line.substr(line.find("ThreadId"), 12));
                }
            }
            EXPECT_EQ(threads.size(), 2u) << text;
        }
    }
}

}  // namespace
}  // namespace tovarlen::e2e
