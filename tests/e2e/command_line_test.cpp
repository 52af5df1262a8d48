// The command line, the configuration search and every way start-up can end before serving.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <utility>

#include "e2e/proxy_process.hpp"
#include "e2e/raw_socket.hpp"

namespace tovarlen::e2e {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// Help output has to begin with exactly this text: the help test uses starts_with, so even a blank
// line printed ahead of it would fail.
constexpr const char* kDescription =
    "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs";
// What stderr must hold, byte for byte, when no configuration file is found under the default
// name. The inner quotes carry backslashes because the path is printed quoted inside a message
// that is itself quoted. The newline sits in an ordinary literal, since a raw string would keep \n
// as two characters.
constexpr const char* kNotFound =
    R"(Error: NotFound("Configuration file not found: \"tovarlen.yaml\". Create one from config/default.yaml"))"
    "\n";

std::string bind_to(std::uint16_t port) {
    return "server:\n  bind: \"127.0.0.1:" + std::to_string(port) + "\"\n";
}

// Runs the binary in a fresh directory holding `files`; the per-user configuration directory points
// inside it, so nothing of the machine's own account can be picked up.
ExitResult run_with(const Files& files, const std::vector<std::string>& args) {
    // The directory has to exist until the process has ended, so it is a local that lives to the
    // end of the function.
    TempDir dir;
    for (const auto& [name, text] : files) {
        // Names may contain directories, such as sub/dir/alt.yaml or xdg/tovarlen/config.yaml, so
        // the write has to create the parents as well.
        dir.write(name, text);
    }
    // The path is absolute on purpose: a relative XDG_CONFIG_HOME makes the program look under the
    // home directory's .config instead. A test fills this place by naming a file that starts with
    // xdg/.
    const std::string xdg = (dir.path() / "xdg").string();
    // NO_COLOR keeps escape sequences out of the output, which the tests compare as plain text.
    return run_to_exit(args, dir, {{"NO_COLOR", "1"}, {"XDG_CONFIG_HOME", xdg}, {"HOME", dir.path().string()}},
                       std::chrono::seconds(15));
}

// Labels a failed case with its arguments, each in brackets so that the boundaries show: "-c" and
// "a" give [-c][a], which differs from the single argument [-c a]. An empty list gives an empty
// label.
std::string describe(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) {
        text += "[" + arg + "]";
    }
    return text;
}

TEST(CommandLine, HelpShowsTheDescriptionTheDefaultAndBothOptions) {
    const ExitResult long_form = run_with({}, {"--help"});
    const ExitResult short_form = run_with({}, {"-h"});
    // Help counts as a success: status 0, the text on stdout and nothing on stderr.
    for (const ExitResult* result : {&long_form, &short_form}) {
        EXPECT_EQ(result->status, 0);
        EXPECT_EQ(result->err, "");
        EXPECT_TRUE(result->out.starts_with(kDescription)) << result->out;
        // These are searched for one by one, so the layout and the order of the options may change
        // without breaking the test.
        for (const char* text :
             {"[default: tovarlen.yaml]", "-c", "--config", "CONFIG", "Configuration file path", "-l", "--log-level",
              "LOG_LEVEL", "Log level (trace, debug, info, warn, error)", "-V", "--version"}) {
            EXPECT_NE(result->out.find(text), std::string::npos) << text;
        }
    }
    // The loop checks fragments only; this comparison makes any other difference between the two
    // forms a failure.
    EXPECT_EQ(long_form.out, short_form.out);
}

TEST(CommandLine, VersionPrintsTheNameAndTheNumber) {
    for (const char* flag : {"-V", "--version"}) {
        const ExitResult result = run_with({}, {flag});
        EXPECT_EQ(result.status, 0) << flag;
        // The whole output is compared, so a change of the version number has to be made here and
        // in the start line that the bind address test expects.
        EXPECT_EQ(result.out, "tovarlen 0.1.0\n") << flag;
        EXPECT_EQ(result.err, "") << flag;
    }
}

TEST(CommandLine, UsageErrorsEndWithStatusTwoBeforeAnythingStarts) {
    // Every file named below would start a server on a busy port if the line were accepted: that
    // shows up as log lines and status 1.
    BusyPort busy;
    // The default name and both names used by the cases exist and are valid, so a failure can only
    // come from the command line and not from a file that is not there.
    const Files files = {
        {"tovarlen.yaml", bind_to(busy.port())}, {"a", bind_to(busy.port())}, {"b", bind_to(busy.port())}};
    // The groups are unknown options, options without their value, an option given twice and a
    // stray positional argument. Repetition is refused across spellings too: --config=a followed
    // by --config b is an error, not a case of the last one winning.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"-x"},
        {"-c"},
        {"--config"},
        {"-l"},
        {"--log-level"},
        {"-c", "a", "-c", "b"},
        {"--config=a", "--config", "b"},
        {"-l", "info", "--log-level=debug"},
        {"a"},
        {"-c", "a", "b"},
    };
    for (const auto& args : cases) {
        const ExitResult result = run_with(files, args);
        EXPECT_EQ(result.status, 2) << describe(args);
        // Log lines go to stdout, so an empty stdout shows that start-up did not get as far as
        // logging.
        EXPECT_EQ(result.out, "") << describe(args);
        EXPECT_NE(result.err, "") << describe(args);
        EXPECT_NE(result.err.find("--help"), std::string::npos) << describe(args) << result.err;
    }
}

TEST(CommandLine, EveryFormOfTheConfigOptionNamesTheFile) {
    // The named file fails a check of its own, so the message tells which file was read.
    const Files files = {{"alt.yaml", "llm:\n  endpoint: \"\"\n"}, {"sub/dir/alt.yaml", "server:\n  bind: \"\"\n"}};
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string endpoint = "Error: Validation(\"llm.endpoint must not be empty\")\n";
    // The last case passes no option at all. The search then looks for tovarlen.yaml, which is not
    // among the files, and the result shows that alt.yaml is read only when it is named.
    const Case cases[] = {
        {{"-c", "alt.yaml"}, endpoint},
        {{"--config", "alt.yaml"}, endpoint},
        {{"--config=alt.yaml"}, endpoint},
        {{"--config=sub/dir/alt.yaml"}, "Error: Validation(\"server.bind must not be empty\")\n"},
        {{}, kNotFound},
    };
    for (const Case& c : cases) {
        const ExitResult result = run_with(files, c.args);
        EXPECT_EQ(result.status, 1) << describe(c.args);
        EXPECT_EQ(result.err, c.err) << describe(c.args);
        EXPECT_EQ(result.out, "") << describe(c.args);
    }
}

// Each case compares the whole of stderr and expects an empty stdout. Validation, the file search
// and reading all come before logging is set up, so their errors may not leave a log line.
TEST(StartupFailure, ConfigurationErrorsAreReportedExactlyBeforeLogging) {
    struct Case {
        const char* what;
        Files files;
        std::vector<std::string> args;
        std::string err;
    };
    // Several cases expect this message. Where two files or two checks compete, the other one
    // would complain about llm.endpoint, so the text alone tells which was used.
    const std::string bind_empty = "Error: Validation(\"server.bind must not be empty\")\n";
    const Case cases[] = {
        {"no file anywhere", {}, {}, kNotFound},
        {"the message quotes the given path",
         {},
         {"--config=we\"ird\\.yaml"},
         R"(Error: NotFound("Configuration file not found: \"we\\\"ird\\\\.yaml\". Create one from config/default.yaml"))"
         "\n"},
        {"first failed check wins",
         {{"tovarlen.yaml", "server:\n  bind: \"\"\nllm:\n  endpoint: \"\"\n"}},
         {},
         bind_empty},
        {"upstream without url",
         {{"tovarlen.yaml", "upstreams:\n  - {name: a, url: \"\", models: [x]}\n"}},
         {},
         "Error: Validation(\"upstreams[a] url must not be empty\")\n"},
        {"fallback in the working directory",
         {{"config/default.yaml", "server:\n  bind: \"\"\n"}, {"xdg/tovarlen/config.yaml", "llm:\n  endpoint: \"\"\n"}},
         {},
         bind_empty},
        {"fallback in the user directory",
         {{"xdg/tovarlen/config.yaml", "server:\n  bind: \"\"\n"}},
         {},
         bind_empty},
        {"a file named on the command line has no fallback",
         {{"config/default.yaml", "{}\n"}, {"xdg/tovarlen/config.yaml", "{}\n"}},
         {"-c", "gone.yaml"},
         R"(Error: NotFound("Configuration file not found: \"gone.yaml\". Create one from config/default.yaml"))"
         "\n"},
        {"a directory is taken and cannot be read",
         {{"tovarlen.yaml/keep", ""}, {"config/default.yaml", "server:\n  bind: \"\"\n"}},
         {},
         R"(Error: FileRead(Os { code: 21, kind: IsADirectory, message: "Is a directory" }))"
         "\n"},
    };
    for (const Case& c : cases) {
        const ExitResult result = run_with(c.files, c.args);
        EXPECT_EQ(result.status, 1) << c.what;
        EXPECT_EQ(result.err, c.err) << c.what;
        EXPECT_EQ(result.out, "") << c.what;
    }
}

TEST(StartupFailure, ABadBindAddressIsReportedAfterTheStartLines) {
    // The address is parsed after logging is up, so the two start lines come first; nothing about the
    // failure is logged.
    const std::string bad_address =
        R"(Error: Config(Validation("Invalid bind address: invalid socket address syntax")))"
        "\n";
    // The pattern must match all of stdout, so a third line or a colour code would fail it. Only
    // the timestamp, the part ending in Z, is left open.
    const std::regex start_lines(
        R"(^\S+Z  INFO ThreadId\(01\) tovarlen: Starting TOVARLEN v0\.1\.0\n)"
        R"(\S+Z  INFO ThreadId\(01\) tovarlen: Configuration loaded from: "tovarlen\.yaml"\n$)");
    // Each value breaks one part of the syntax: a host name where an address is needed, a port one
    // above the maximum of 65535, no port, no colon after the bracket, and a trailing space that
    // is not trimmed.
    for (const char* bind : {"localhost:8080", "127.0.0.1:65536", "127.0.0.1", "[::1]8080", "127.0.0.1:8080 "}) {
        const ExitResult result = run_with({{"tovarlen.yaml", "server:\n  bind: \"" + std::string(bind) + "\"\n"}}, {});
        EXPECT_EQ(result.status, 1) << bind;
        EXPECT_EQ(result.err, bad_address) << bind;
        EXPECT_TRUE(std::regex_match(result.out, start_lines)) << bind << "\n" << result.out;
    }
}

TEST(StartupFailure, ParseErrorsCarryTheirPosition) {
    struct Case {
        Files files;
        std::string pattern;
    };
    const Case cases[] = {
        {{{"tovarlen.yaml", "image_pipeline:\n  enabled: true\n  jpeg_quality: 300\n"}},
         R"(Error: Parse\(Error\("[^\n]+", line: 3, column: \d+\)\)\n)"},
        {{{"tovarlen.yaml", "server:\n  bind: \"127.0.0.1:1\"\n  bind: \"127.0.0.1:2\"\n"}},
         R"(Error: Parse\(Error\("duplicate field `bind`[^\n]*", line: \d+, column: \d+\)\)\n)"},
        {{{"tovarlen.yaml", "upstreams:\n  - name: a\n"}},
         R"(Error: Parse\(Error\("missing field `url`[^\n]*", line: \d+, column: \d+\)\)\n)"},
        // A broken fallback fails on its own even though the user file further down is fine.
        {{{"config/default.yaml", "llm: [1, 2]\n"}, {"xdg/tovarlen/config.yaml", "{}\n"}},
         R"(Error: Parse\(Error\("[^\n]+", line: 1, column: \d+\)\)\n)"},
    };
    for (const Case& c : cases) {
        const ExitResult result = run_with(c.files, {});
        EXPECT_EQ(result.status, 1) << c.pattern;
        // The pattern has to cover the whole of stderr and its message part excludes newlines, so
        // the report must be a single line.
        EXPECT_TRUE(std::regex_match(result.err, std::regex(c.pattern))) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

TEST(StartupFailure, PortInUseIsReportedAfterTheServerLine) {
    // The port is held until the test ends. The proxy therefore gets through configuration and
    // logging and then fails to bind, which lets the run end by itself.
    BusyPort busy;
    const ExitResult result = run_with({{"tovarlen.yaml", bind_to(busy.port())}}, {});
    EXPECT_EQ(result.status, 1);
    // One line: the address, the file to change and a free address to put there.
    EXPECT_TRUE(says_address_in_use(result.err, busy.port(), "tovarlen.yaml")) << result.err;
    const std::string line =
        "tovarlen::server: Starting TOVARLEN proxy server on 127.0.0.1:" + std::to_string(busy.port());
    // The search starts at the target because a timestamp and level come before it.
    ASSERT_NE(result.out.find(line + "\n"), std::string::npos) << result.out;
    // Nothing is logged about the failure itself.
    EXPECT_TRUE(result.out.ends_with(line + "\n")) << result.out;
}

TEST(StartupFailure, TheWorkingDirectoryFallbackIsNamedOnceLoggingIsUp) {
    // The busy port proves the fallback's own settings were used.
    BusyPort busy;
    // The user file has an empty bind address. Had it been read or merged, the run would have
    // ended with a validation error and not with the address in use.
    const ExitResult result = run_with(
        {{"config/default.yaml", bind_to(busy.port())}, {"xdg/tovarlen/config.yaml", "server:\n  bind: \"\"\n"}}, {});
    EXPECT_EQ(result.status, 1);
    // The file to change is the fallback that was read, not the default name tovarlen.yaml.
    EXPECT_TRUE(says_address_in_use(result.err, busy.port(), "config/default.yaml")) << result.err;
    EXPECT_NE(result.out.find("tovarlen::config: Using default configuration from: \"config/default.yaml\"\n"),
              std::string::npos)
        << result.out;
    // The line names the file that was read.
    EXPECT_NE(result.out.find("tovarlen: Configuration loaded from: \"config/default.yaml\"\n"), std::string::npos)
        << result.out;
}

TEST(StartupFailure, TheUserFallbackIsNamedByItsFullPath) {
    BusyPort busy;
    struct Case {
        const char* what;
        std::string xdg;  // relative to the directory; empty or relative means the home directory's .config
        std::string expected;
    };
    // Only an absolute value is honoured. The relative "xdg" names a directory that does exist in
    // the working directory, so the third case shows that it is ignored even though a file could
    // be found there.
    const Case cases[] = {
        {"absolute XDG_CONFIG_HOME", "/xdg", "xdg/tovarlen/config.yaml"},
        {"empty XDG_CONFIG_HOME", "", ".config/tovarlen/config.yaml"},
        {"relative XDG_CONFIG_HOME", "xdg", ".config/tovarlen/config.yaml"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        dir.write("xdg/tovarlen/config.yaml", "server:\n  bind: \"\"\n");
        dir.write(".config/tovarlen/config.yaml", "server:\n  bind: \"\"\n");
        // Both places first get a file that fails validation, then the expected one is overwritten
        // with a usable address. Reading the wrong file thus ends in a different error.
        dir.write(c.expected, bind_to(busy.port()));
        // A leading slash stands for the temporary directory: "/xdg" becomes its path plus /xdg,
        // while "" and "xdg" are passed on unchanged.
        const std::string xdg = c.xdg.starts_with("/") ? dir.path().string() + c.xdg : c.xdg;
        const ExitResult result = run_to_exit(
            {}, dir, {{"NO_COLOR", "1"}, {"XDG_CONFIG_HOME", xdg}, {"HOME", dir.path().string()}},
            std::chrono::seconds(15));
        EXPECT_EQ(result.status, 1) << c.what;
        EXPECT_TRUE(says_address_in_use(result.err, busy.port(), (dir.path() / c.expected).string()))
            << c.what << result.err;
        const std::string notice =
            "tovarlen::config: Using user configuration from: \"" + (dir.path() / c.expected).string() + "\"\n";
        EXPECT_NE(result.out.find(notice), std::string::npos) << c.what << "\n" << result.out;
        // The part from the first quote on is the quoted path with its newline, so both log lines
        // must name the same full path.
        EXPECT_NE(result.out.find("tovarlen: Configuration loaded from: " + notice.substr(notice.find('"'))),
                  std::string::npos)
            << c.what;
    }
}

TEST(StartupFailure, OnlyARegularFileOfSensibleSizeIsRead) {
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> make;
        std::string err;
    };
    const std::string not_regular =
        R"(Error: FileRead(Custom { kind: InvalidInput, error: "\"tovarlen.yaml\" is not a regular file" }))"
        "\n";
    // The link shows that the kind of file is judged at its target, here an endless character
    // device. The large file is valid YAML, a long comment and an empty mapping, and at 16777222
    // bytes it is 6 over the limit, so only its size can be the reason for refusing it.
    const Case cases[] = {
        // A FIFO nobody writes to would hold start-up for ever.
        {"a FIFO", [](const TempDir& dir) { ::mkfifo((dir.path() / "tovarlen.yaml").c_str(), 0600); }, not_regular},
        {"a link to /dev/zero",
         [](const TempDir& dir) { std::filesystem::create_symlink("/dev/zero", dir.path() / "tovarlen.yaml"); },
         not_regular},
        {"a file over 16 MiB",
         [](const TempDir& dir) { dir.write("tovarlen.yaml", "# " + std::string(16 * 1024 * 1024, 'x') + "\n{}\n"); },
         R"(Error: FileRead(Custom { kind: InvalidInput, error: "\"tovarlen.yaml\" is larger than 16 MiB" }))"
         "\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        c.make(dir);
        // The time limit matters here, since reading the FIFO or the device would not end by
        // itself.
        const ExitResult result = run_to_exit({}, dir, {{"NO_COLOR", "1"}}, std::chrono::seconds(10));
        EXPECT_EQ(result.status, 1) << c.what;
        EXPECT_EQ(result.err, c.err) << c.what;
    }
}

TEST(StartupWarnings, UnknownKeysAndBaseUrlsEndingInASlashAreNamed) {
    BusyPort busy;
    const std::string config = bind_to(busy.port()) +
                               "  upstream_url: \"https://api.example/v1/\"\n"
                               "  upstream_timeout: 5\n"
                               "loging:\n  level: info\n"
                               "upstreams:\n"
                               "  - name: main\n    url: http://127.0.0.1:9/v1/\n    apikey: k\n    colour: red\n"
                               "llm:\n  endpoint: http://127.0.0.1:9/generate\n";
    const ExitResult result = run_with({{"tovarlen.yaml", config}}, {});
    // Reaching the bind step shows that the warnings did not stop start-up.
    EXPECT_TRUE(says_address_in_use(result.err, busy.port(), "tovarlen.yaml")) << result.err;
    // A suggestion appears only for the near misses; colour gets none. The two slash warnings
    // print the address that results from joining, where "/v1/" and "/chat/completions" give a
    // double slash.
    const std::string lines[] = {
        "WARN ThreadId(01) tovarlen::config: Unknown configuration key `server.upstream_timeout` at line 4 column 3 "
        "is ignored; did you mean `upstream_timeout_secs`?\n",
        "WARN ThreadId(01) tovarlen::config: Unknown configuration key `loging` at line 5 column 1 is ignored; did "
        "you mean `logging`?\n",
        "WARN ThreadId(01) tovarlen::config: Unknown configuration key `upstreams[0].apikey` at line 10 column 5 is "
        "ignored; did you mean `api_key`?\n",
        "WARN ThreadId(01) tovarlen::config: Unknown configuration key `upstreams[0].colour` at line 11 column 5 is "
        "ignored\n",
        "WARN ThreadId(01) tovarlen::config: server.upstream_url ends in \"/\": requests go to "
        "\"https://api.example/v1//chat/completions\"\n",
        "WARN ThreadId(01) tovarlen::config: upstreams[main].url ends in \"/\": requests go to "
        "\"http://127.0.0.1:9/v1//chat/completions\"\n",
        "WARN ThreadId(01) tovarlen::config: llm.base_url is not set and llm.endpoint does not end in "
        "\"/chat/completions\": requests for the local model on /v1/messages, /v1/responses, /v1/embeddings and "
        "/v1/completions are refused until llm.base_url is set\n",
    };
    // The lines are searched for separately, so their order is not fixed by this test.
    for (const std::string& line : lines) {
        EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
    }
}

}  // namespace
}  // namespace tovarlen::e2e
