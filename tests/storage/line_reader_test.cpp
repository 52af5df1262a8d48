/*
 * Checks reading a file line by line under a length bound, and refusing paths that are not regular
 * files. read_text() writes a text to a temporary file, reads it with read_lines() and returns the
 * lines handed on together with the summary, which a table then checks.
 */
#include "storage/line_reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/test_files.hpp"

namespace tovarlen::storage {
namespace {

struct Read {
    std::vector<std::string> lines;
    LinesRead summary;
};

Read read_text(const std::string& text, std::size_t max_line) {
    const testing::TempDir dir;
    const std::string path = (dir.path() / "lines").string();
    std::ofstream(path, std::ios::binary) << text;
    Read read;
    // The lines are copied into strings of their own, so they can be compared after the read has
    // ended.
    const auto summary = read_lines(path, max_line, [&](std::string_view line) { read.lines.emplace_back(line); });
    EXPECT_TRUE(summary.has_value());
    read.summary = summary ? *summary : LinesRead{};
    return read;
}

TEST(LineReader, HandsOnLinesAndSkipsThoseTooLong) {
    const std::string long_line(200 * 1024, 'x');  // longer than one read of the file
    struct Case {
        std::string text;
        std::vector<std::string> lines;
        std::uint64_t long_lines;
        bool unended;
    };
    // An unended short last line is flagged and not handed on, as "b" in "a\nb". An unended line
    // over the bound counts as long instead.
    const Case cases[] = {
        {"", {}, 0, false},
        {"a\nbb\n\nccc\n", {"a", "bb", "", "ccc"}, 0, false},
        {"a\nb", {"a"}, 0, true},
        {"a\n" + long_line + "\nb\n", {"a", "b"}, 1, false},
        {long_line, {}, 1, false},
        {"12345678\n123456789\n", {"12345678"}, 1, false},  // the bound is 8 bytes here
    };
    for (const Case& c : cases) {
        // Short texts get a bound of 8, so "12345678" just fits and "123456789" is skipped; the
        // 200 KiB line meets 1024.
        const Read read = read_text(c.text, c.text.size() < 100 ? 8 : 1024);
        EXPECT_EQ(read.lines, c.lines) << c.text.substr(0, 40);
        EXPECT_EQ(read.summary.long_lines, c.long_lines) << c.text.substr(0, 40);
        EXPECT_EQ(read.summary.unended_last_line, c.unended) << c.text.substr(0, 40);
    }
}

TEST(LineReader, RefusesWhatIsNoRegularFileAtOnce) {
    const testing::TempDir dir;
    const std::string fifo = (dir.path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = (dir.path() / "link").string();
    // The link's target never ends, so following it would give a read without end.
    std::filesystem::create_symlink("/dev/zero", link);
    const auto ignore = [](std::string_view) {};
    EXPECT_EQ(read_lines(fifo, 64, ignore).error(), fifo + ": not a regular file, not read");
    EXPECT_EQ(read_lines(link, 64, ignore).error(), link + ": a symbolic link, not read");
    EXPECT_EQ(read_lines(dir.path().string(), 64, ignore).error(), dir.path().string() + ": not a regular file, not read");
    EXPECT_FALSE(read_lines((dir.path() / "missing").string(), 64, ignore).has_value());
}

}  // namespace
}  // namespace tovarlen::storage
