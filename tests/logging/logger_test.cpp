#include "logging/logger.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logging/thread_number.hpp"
#include "recording_sink.hpp"

namespace tovarlen::logging {
namespace {

using namespace std::chrono_literals;

const TimePoint kEventTime = std::chrono::sys_days{std::chrono::year{2025} / 1 / 31} + 10h + 250ms;

struct Fixture {
    explicit Fixture(std::string_view filter, bool shows_thread, bool colour = false)
        : logger(Filter::parse(filter), colour, std::make_unique<RecordingSink>(recording, shows_thread), redactor,
                 [] { return kEventTime; }) {}

    std::vector<std::string> lines() {
        std::lock_guard lock(recording->mutex);
        return recording->lines;
    }

    std::shared_ptr<Recording> recording = std::make_shared<Recording>();
    Redactor redactor;
    Logger logger;
};

TEST(Logger, WritesFilteredEventsAsLines) {
    Fixture f("warn,tovarlen=debug", false);
    f.logger.write(Level::Debug, "tovarlen::server", "kept");
    f.logger.write(Level::Trace, "tovarlen::server", "too verbose");
    f.logger.write(Level::Info, "curl", "below warn");
    f.logger.write(Level::Warn, "curl", "kept too");
    EXPECT_EQ(f.lines(), (std::vector<std::string>{"2025-01-31T10:00:00.250000Z DEBUG tovarlen::server: kept\n",
                                                   "2025-01-31T10:00:00.250000Z  WARN curl: kept too\n"}));
}

TEST(Logger, ShowsTheCallingThreadWhereTheOutputWantsIt) {
    Fixture f("info", true, true);
    f.logger.write(Level::Info, "tovarlen", "hello");
    const std::string thread = fmt::format("ThreadId({:02})", current_thread_number());
    EXPECT_EQ(f.lines(), std::vector<std::string>{"\x1b[2m2025-01-31T10:00:00.250000Z\x1b[0m \x1b[32m INFO\x1b[0m " +
                                                  thread + " \x1b[2mtovarlen:\x1b[0m hello\n"});
}

TEST(Logger, RedactsSecretsRegisteredAfterConstruction) {
    Fixture f("trace", false);
    f.redactor.register_secret("sk-remote-abc");
    f.logger.write(Level::Debug, "curl", "> POST /v1/chat/completions\r\nAuthorization: Bearer sk-remote-abc\r\n");
    f.logger.write(Level::Info, "tovarlen::config", "api_key sk-remote-abc loaded");
    EXPECT_EQ(f.lines(),
              (std::vector<std::string>{
                  "2025-01-31T10:00:00.250000Z DEBUG curl: > POST /v1/chat/completions\\r\\nAuthorization: [redacted]\\r\\n\n",
                  "2025-01-31T10:00:00.250000Z  INFO tovarlen::config: api_key [redacted] loaded\n"}));
}

TEST(Logger, OneEventIsOneLineWithControlCharactersEscapedAndUrlCredentialsMasked) {
    Fixture f("info", false);
    f.redactor.register_secret("k1");  // too short to be matched as text: it would garble every line
    f.logger.write(Level::Info, "tovarlen::server",
                   "model=evil\n2025-01-31T10:00:00Z ERROR forged \x1b[31mred\x7f\tk1 url=http://user:pw@h:1/v1");
    EXPECT_EQ(f.lines(),
              std::vector<std::string>{"2025-01-31T10:00:00.250000Z  INFO tovarlen::server: model=evil\\n2025-01-31T10:00:00Z "
                                       "ERROR forged \\x1b[31mred\\x7f\\tk1 url=http://***@h:1/v1\n"});
}

}  // namespace
}  // namespace tovarlen::logging
