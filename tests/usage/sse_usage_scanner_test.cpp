/*
 * Checks that SseUsageScanner finds prompt and completion counts in a chat stream, whatever the
 * chunks it arrives in. Chunks go through feed, which returns the events whose lines that chunk
 * completed; the bytes after the last line feed wait inside the scanner, and tail_size tells how
 * many they are. Most tests compare both: the pairs found, gathered by feed_all, and the tail left
 * behind. The later tests fix the limit on that tail at its exact byte and then cut one mixed
 * stream at every position and at random.
 */
#include "usage/sse_usage_scanner.hpp"

#include <gtest/gtest.h>

#include <random>
#include <utility>

namespace tovarlen {
namespace {

using Usages = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Joins the finds of all chunks in stream order, as pairs that can be compared and printed. The
// scanner belongs to the caller, who can go on feeding it or look at its tail afterwards.
Usages feed_all(SseUsageScanner& scanner, const std::vector<std::string_view>& chunks) {
    Usages found;
    for (std::string_view chunk : chunks) {
        for (const StreamUsage& usage : scanner.feed(chunk)) {
            found.emplace_back(usage.prompt, usage.completion);
        }
    }
    return found;
}

// For tests that need just the finds: the scanner starts empty and its tail is dropped with it.
Usages scan(const std::vector<std::string_view>& chunks) {
    SseUsageScanner scanner;
    return feed_all(scanner, chunks);
}

TEST(SseUsageScanner, ReadsOnlyDataLinesWithBothCounts) {
    struct Case {
        std::string line;
        Usages expected;
    };
    // A line counts when it starts with exactly `data: `, the rest is one JSON value, both counts
    // are unsigned integers, and at least one is above zero. So 0 and 5 is a find, 0 and 0 is not.
    // Spaces around the JSON do no harm, but a missing space after the colon, another letter case
    // or a leading space rules the line out.
    const Case cases[] = {
        {"data: {\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3}}\n", {{12, 3}}},
        {"data: {\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3}}\r\n", {{12, 3}}},
        {"data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":5}}\n", {{0, 5}}},
        {"data: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":0}}\n", {{5, 0}}},
        {"data:  {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}} \n", {{1, 1}}},
        {"data: {\"choices\":[],\"usage\":{\"completion_tokens\":2,\"prompt_tokens\":1}}\n", {{1, 2}}},
        {"data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":0}}\n", {}},
        {"data: {\"usage\":{\"prompt_tokens\":12}}\n", {}},
        {"data: {\"usage\":{\"prompt_tokens\":\"12\",\"completion_tokens\":3}}\n", {}},
        {"data: {\"usage\":{\"prompt_tokens\":-1,\"completion_tokens\":3}}\n", {}},
        {"data: {\"usage\":{\"prompt_tokens\":1.0,\"completion_tokens\":3}}\n", {}},
        {"data: {\"usage\":null}\n", {}},
        {"data:{\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3}}\n", {}},
        {"DATA: {\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3}}\n", {}},
        {"Data: {\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3}}\n", {}},
        {" data: {\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3}}\n", {}},
        {"data: {\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3}} trailing\n", {}},
        {"data: [DONE]\n", {}},
        {"data: [DONE]\r\n", {}},
        {"data: [DONE] \n", {}},
        {"data: \n", {}},
        {"data:\n", {}},
        {": {\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3}}\n", {}},
        {"event: data: {\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3}}\n", {}},
        {"\n", {}},
        {"\r\n", {}},
    };
    for (const auto& c : cases) {
        SseUsageScanner scanner;
        EXPECT_EQ(feed_all(scanner, {c.line}), c.expected) << c.line;
        // The line feed ends the line whether or not it counted, so a rejected line must leave
        // nothing to be joined to the next one.
        EXPECT_EQ(scanner.tail_size(), 0u) << c.line;
    }
}

// Equal events are not merged: the pair 1 and 2 comes twice and is found twice. Just the event
// with two zeros drops out.
TEST(SseUsageScanner, EveryQualifyingEventCounts) {
    const std::string stream =
        "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n"
        "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n"
        "data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":0}}\n"
        "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\r\n";
    EXPECT_EQ(scan({stream}), (Usages{{1, 2}, {1, 2}, {3, 4}}));
}

TEST(SseUsageScanner, UnfinishedLineWaitsForItsLineFeed) {
    const std::string line = "data: {\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}";
    SseUsageScanner scanner;
    EXPECT_TRUE(scanner.feed(line).empty());
    // The JSON is already complete here, yet it is held back, since more bytes could still follow
    // on the same line.
    EXPECT_EQ(scanner.tail_size(), line.size());
    EXPECT_TRUE(scanner.feed("\r").empty());
    // A CR alone does not end a line for this scanner; it waits in the tail as one more byte.
    EXPECT_EQ(scanner.tail_size(), line.size() + 1);
    const std::vector<StreamUsage> found = scanner.feed("\nevent: x");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].prompt, 7u);
    EXPECT_EQ(found[0].completion, 3u);
    // `event: x`, the 8 bytes after the line feed, starts a new tail in the same call that
    // reported the finished line.
    EXPECT_EQ(scanner.tail_size(), 8u);
}

// The cut falls inside the key prompt_tokens, so neither chunk can be read alone. The later [DONE]
// line shows that the event is not reported again.
TEST(SseUsageScanner, EventSplitInsideUsageCountsOnceOnSecondChunk) {
    SseUsageScanner scanner;
    EXPECT_TRUE(scanner.feed("data: {\"choices\":[]}\ndata: {\"usage\":{\"prompt_to").empty());
    EXPECT_EQ(feed_all(scanner, {"kens\":20,\"completion_tokens\":4}}\n"}), (Usages{{20, 4}}));
    EXPECT_EQ(feed_all(scanner, {"data: [DONE]\n"}), Usages{});
}

TEST(SseUsageScanner, TailOfAtMost65536BytesIsKept) {
    // One event line of 70,000 bytes whose usage sits at its start.
    std::string line = "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4},\"pad\":\"";
    // The 2 leaves room for the closing quote and brace, so that the line comes to 70,000 bytes
    // and is still valid JSON.
    line += std::string(70'000 - line.size() - 2, 'x');
    line += "\"}";
    ASSERT_EQ(line.size(), 70'000u);
    ASSERT_EQ(SseUsageScanner::kMaxTail, 65'536u);

    struct Case {
        std::vector<std::size_t> pieces;  // lengths of the first chunks, all without a line feed
        bool kept;
    };
    // The limit holds for the sum of the waiting pieces, not for each: 30,000 + 35,536 is 65,536
    // and stays, one byte more drops the line. It makes no difference whether that byte comes in a
    // large chunk or alone.
    const Case cases[] = {
        {{65'536}, true},
        {{65'537}, false},
        {{30'000, 35'536}, true},
        {{30'000, 35'537}, false},
        {{65'535, 1}, true},
        {{65'536, 1}, false},
    };
    for (const auto& c : cases) {
        SseUsageScanner scanner;
        std::size_t offset = 0;
        for (std::size_t piece : c.pieces) {
            EXPECT_TRUE(scanner.feed(std::string_view(line).substr(offset, piece)).empty());
            offset += piece;
        }
        // Going over the limit discards the whole tail at once, rather than cutting it down to
        // 65,536 bytes.
        EXPECT_EQ(scanner.tail_size(), c.kept ? offset : 0u) << offset;
        // The end of the line arrives with its line feed. A kept line is then read at its full
        // 70,000 bytes, so the limit binds just what is waiting. After a drop, the remainder must
        // count nothing.
        const std::string rest = line.substr(offset) + "\n";
        EXPECT_EQ(feed_all(scanner, {rest}), (c.kept ? Usages{{3, 4}} : Usages{})) << offset;
        EXPECT_EQ(scanner.tail_size(), 0u);
        // A dropped line does not disturb the lines after it.
        EXPECT_EQ(feed_all(scanner, {"data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\n"}),
                  (Usages{{1, 1}}));
    }
}

// The chunk as a whole is over the limit in both rounds, but its first line is complete and is
// reported even when the 65,537 bytes after it are dropped.
TEST(SseUsageScanner, TailLimitCountsOnlyBytesAfterLastLineFeed) {
    const std::string head = "data: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":6}}\n";
    for (std::size_t tail : {std::size_t{65'536}, std::size_t{65'537}}) {
        SseUsageScanner scanner;
        EXPECT_EQ(feed_all(scanner, {head + std::string(tail, 'x')}), (Usages{{5, 6}})) << tail;
        EXPECT_EQ(scanner.tail_size(), tail == 65'536 ? tail : 0u);
    }
}

// An ordinary stream: role chunk, content, comments, lines the scanner must pass over, three
// usage events and a last event cut off without its line feed.
const std::string kStream =
    ": keep-alive\n"
    "event: message\n"
    "id: 1\n"
    "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n"
    "\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"line\\nfeed \\r\\n in text\"}}]}\r\n"
    "\r\n"
    "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\r\n"
    "data:{\"usage\":{\"prompt_tokens\":100,\"completion_tokens\":100}}\n"
    "DATA: {\"usage\":{\"prompt_tokens\":100,\"completion_tokens\":100}}\n"
    "data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":0}}\n"
    "data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":5}}\n"
    "data: {\"usage\":{\"prompt_tokens\":12}}\n"
    "data: not json\n"
    "data: [DONE] \n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":30,\"completion_tokens\":0}}\r\n"
    "data: [DONE]\n"
    "data: {\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":9}}";
// The pair 9 and 9 is missing because its line has no line feed; the pairs of 100 stand on lines
// with a wrong prefix.
const Usages kStreamUsages = {{1, 2}, {0, 5}, {30, 0}};

TEST(SseUsageScanner, ChunkBoundariesNeverChangeWhatIsFound) {
    const std::string_view stream = kStream;
    ASSERT_EQ(scan({stream}), kStreamUsages);
    // The first and last rounds pass an empty chunk, which must change nothing. substr accepts a
    // start equal to the size and gives an empty view.
    for (std::size_t split = 0; split <= stream.size(); ++split) {
        EXPECT_EQ(scan({stream.substr(0, split), stream.substr(split)}), kStreamUsages) << "split at " << split;
    }

    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        bytes.push_back(stream.substr(i, 1));
    }
    EXPECT_EQ(scan(bytes), kStreamUsages);

    // The fixed seed makes a failing round come back on the next run with the same standard
    // library.
    std::mt19937 random(20240611);
    // Length 0 is drawn too, so empty chunks also turn up in mid-stream.
    std::uniform_int_distribution<std::size_t> length(0, 48);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string_view> chunks;
        for (std::size_t offset = 0; offset < stream.size();) {
            const std::size_t n = length(random);
            chunks.push_back(stream.substr(offset, n));
            // This may run past the end, as n is the length asked for and not the length taken.
            // The loop then stops before substr sees such an offset.
            offset += n;
        }
        SseUsageScanner scanner;
        EXPECT_EQ(feed_all(scanner, chunks), kStreamUsages) << "round " << round;
        // Counts the bytes after the last line feed, here the 57 bytes of the cut-off event, which
        // must all be waiting however the chunks fell.
        const std::size_t unfinished = stream.size() - stream.rfind('\n') - 1;
        EXPECT_EQ(scanner.tail_size(), unfinished) << "round " << round;
    }
}

}  // namespace
}  // namespace tovarlen
