/*
 * Checks where Config::load looks for a file: the given path, then config/default.yaml, then the
 * user's file under XDG_CONFIG_HOME or HOME. The fixture moves the process into a temporary
 * directory and points HOME into it, so relative paths and the user lookup meet files the test
 * wrote itself. Working directory and environment belong to the whole process, so these tests must
 * not run in parallel threads.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tovarlen {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view text) {
    // A bare file name has an empty parent path, and so no directory to create.
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // a load reads it. An existing file is replaced.
    std::ofstream(path) << text;
}

// A temporary working directory and home for one test; restores both afterwards.
class ConfigSearch : public ::testing::Test {
protected:
    void SetUp() override {
        previous_dir_ = fs::current_path();
        // Process id and test name keep parallel processes apart; leftovers under the same name
        // are removed first.
        root_ = fs::temp_directory_path() / ("tovarlen-config-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "work");
        fs::create_directories(root_ / "home");
        fs::current_path(root_ / "work");
        // Both have to be saved before they are changed below, or TearDown would restore the
        // test's own values.
        save("HOME");
        save("XDG_CONFIG_HOME");
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }

    void TearDown() override {
        // Goes back first, so that the process no longer stands in the directory that is deleted
        // below.
        fs::current_path(previous_dir_);
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        fs::remove_all(root_);
    }

    void save(const std::string& name) {
        // The value is copied at once, since a later setenv may invalidate the pointer from
        // getenv.
        const char* value = std::getenv(name.c_str());
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }

    fs::path root_;
    fs::path previous_dir_;
    // nullopt marks a variable that was not set, so TearDown removes it again instead of leaving
    // it set to an empty text.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ConfigSearch, GivenPathComesFirst) {
    write("tovarlen.yaml", "server: {bind: '0.0.0.0:1'}");
    write("config/default.yaml", "server: {bind: '0.0.0.0:2'}");
    auto loaded = Config::load("tovarlen.yaml", ConfigPathOrigin::Default);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().debug();
    EXPECT_EQ(loaded->config.server.bind, "0.0.0.0:1");
    EXPECT_FALSE(loaded->search_notice.has_value());
}

// The first file that exists decides: a broken default file ends in a parse error although a valid
// user file would come next.
TEST_F(ConfigSearch, FallsBackToTheDefaultFileEvenWhenItIsBroken) {
    write("config/default.yaml", "server: [");
    write(root_ / "home/.config/tovarlen/config.yaml", "{}");
    auto loaded = Config::load("missing.yaml", ConfigPathOrigin::Default);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), ConfigError::Kind::Parse);

    write("config/default.yaml", "server: {bind: '0.0.0.0:2'}");
    loaded = Config::load("missing.yaml", ConfigPathOrigin::Default);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->config.server.bind, "0.0.0.0:2");
    EXPECT_EQ(loaded->search_notice, R"(Using default configuration from: "config/default.yaml")");
}

TEST_F(ConfigSearch, FallsBackToTheUserFileUnderHomeOrXdg) {
    write(root_ / "home/.config/tovarlen/config.yaml", "server: {bind: '0.0.0.0:3'}");
    auto loaded = Config::load("missing.yaml", ConfigPathOrigin::Default);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->config.server.bind, "0.0.0.0:3");
    EXPECT_EQ(loaded->search_notice,
              "Using user configuration from: \"" + (root_ / "home/.config/tovarlen/config.yaml").string() + "\"");

    // Both user files exist from here on, so port 4 instead of 3 shows that XDG_CONFIG_HOME goes
    // before HOME.
    write(root_ / "xdg/tovarlen/config.yaml", "server: {bind: '0.0.0.0:4'}");
    ::setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
    loaded = Config::load("missing.yaml", ConfigPathOrigin::Default);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->config.server.bind, "0.0.0.0:4");

    // A relative XDG_CONFIG_HOME is not a per-user directory: the home directory is used.
    ::setenv("XDG_CONFIG_HOME", "xdg", 1);
    loaded = Config::load("missing.yaml", ConfigPathOrigin::Default);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->config.server.bind, "0.0.0.0:3");
}

TEST_F(ConfigSearch, NothingFoundNamesOnlyTheGivenPath) {
    // The name is quoted inside the message and debug() quotes the whole message again, so a quote
    // in the name is escaped twice and one backslash becomes four.
    auto loaded = Config::load("my \"odd\" \\ name.yaml", ConfigPathOrigin::Default);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().debug(),
              R"(NotFound("Configuration file not found: \"my \\\"odd\\\" \\\\ name.yaml\". Create one from config/default.yaml"))");
}

TEST_F(ConfigSearch, UnreadableEntriesAreTakenAndFail) {
    // A directory under the given name counts as found, so the load fails with EISDIR, 21 on
    // Linux, instead of moving on to the default file.
    fs::create_directories("tovarlen.yaml");
    write("config/default.yaml", "{}");
    auto loaded = Config::load("tovarlen.yaml", ConfigPathOrigin::Default);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().debug(), R"(FileRead(Os { code: 21, kind: IsADirectory, message: "Is a directory" }))");
    EXPECT_EQ(loaded.error().display(), "Failed to read configuration file: Is a directory (os error 21)");

    // In UTF-8 the byte 0xE9 opens a three-byte sequence, but a quote follows it, so the text is
    // invalid. That is reported as a read error, before any YAML parsing error.
    write("latin1.yaml", "server: {bind: '\xe9'}");
    auto latin1 = Config::load("latin1.yaml", ConfigPathOrigin::Default);
    ASSERT_FALSE(latin1.has_value());
    EXPECT_EQ(latin1.error().debug(),
              R"(FileRead(Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" }))");
}

TEST_F(ConfigSearch, SymbolicLinksAreFollowed) {
    write("real.yaml", "server: {bind: '0.0.0.0:5'}");
    fs::create_symlink("real.yaml", "tovarlen.yaml");
    // A link without a target counts as no file, so the search goes on to the default one.
    fs::create_symlink("nowhere.yaml", "dangling.yaml");
    write("config/default.yaml", "server: {bind: '0.0.0.0:6'}");
    auto loaded = Config::load("tovarlen.yaml", ConfigPathOrigin::Default);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->config.server.bind, "0.0.0.0:5");
    loaded = Config::load("dangling.yaml", ConfigPathOrigin::Default);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->config.server.bind, "0.0.0.0:6");
}

}  // namespace
}  // namespace tovarlen
