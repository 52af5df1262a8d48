// The usage of chat answers, as the stream tap has always read it: data lines one by one.

#include "usage/scanners.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tovarlen {
namespace {

// The prompt and completion tokens the chat stream scanner adds up over `pieces`, fed in order.
using Counts = std::pair<std::uint64_t, std::uint64_t>;

// Each call uses a new scanner, so no unfinished line carries over between cases. feed reports
// only the usage completed by that piece, which is why the results are added up.
Counts scan(const std::vector<std::string_view>& pieces) {
    const auto scanner = make_usage_scanner(Endpoint::Chat, AnswerForm::EventStream);
    TokenCounts found;
    for (const std::string_view piece : pieces) {
        if (const ScanResult result = scanner->feed(piece); result.usage) {
            found += *result.usage;
        }
    }
    return {found.input, found.output};
}

TEST(ChatStreamUsage, ReadsOnlyDataLinesWithBothCounts) {
    // A line counts when it starts with exactly "data: ", in lower case and with the space, and
    // the rest is one JSON value with both counts as non-negative integers. One bad count discards
    // the other too: "12" as a string with 3 gives {0, 0}. Since scan starts from zero, {0, 0}
    // can't tell an event of zeros from no event.
    const std::pair<std::string, Counts> cases[] = {
        {"data: {\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3}}\n", {12, 3}},
        {"data: {\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3}}\r\n", {12, 3}},
        {"data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":5}}\n", {0, 5}},
        {"data: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":0}}\n", {5, 0}},
        {"data:  {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}} \n", {1, 1}},
        {"data: {\"choices\":[],\"usage\":{\"completion_tokens\":2,\"prompt_tokens\":1}}\n", {1, 2}},
        {"data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":0}}\n", {0, 0}},
        {"data: {\"usage\":{\"prompt_tokens\":12}}\n", {0, 0}},
        {"data: {\"usage\":{\"prompt_tokens\":\"12\",\"completion_tokens\":3}}\n", {0, 0}},
        {"data: {\"usage\":{\"prompt_tokens\":-1,\"completion_tokens\":3}}\n", {0, 0}},
        {"data: {\"usage\":{\"prompt_tokens\":1.0,\"completion_tokens\":3}}\n", {0, 0}},
        {"data: {\"usage\":null}\n", {0, 0}},
        {"data:{\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3}}\n", {0, 0}},
        {"DATA: {\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3}}\n", {0, 0}},
        {"Data: {\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3}}\n", {0, 0}},
        {" data: {\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3}}\n", {0, 0}},
        {"data: {\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3}} trailing\n", {0, 0}},
        {"data: {\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3}}\rdata: {}\n", {0, 0}},  // a CR ends no line
        {"data: [DONE]\n", {0, 0}},
        {"data: [DONE]\r\n", {0, 0}},
        {"data: [DONE] \n", {0, 0}},
        {"data: \n", {0, 0}},
        {"data:\n", {0, 0}},
        {": {\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3}}\n", {0, 0}},
        {"event: data: {\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3}}\n", {0, 0}},
        {"\n", {0, 0}},
        {"\r\n", {0, 0}},
    };
    for (const auto& [line, counts] : cases) {
        EXPECT_EQ(scan({line}), counts) << line;
    }
}

TEST(ChatStreamUsage, EveryQualifyingEventCountsOnceItsLineFeedHasCome) {
    const std::string stream =
        "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n"
        "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n"
        "data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":0}}\n"
        "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\r\n";
    // One piece may complete several events, and its result is their sum: 1 + 1 + 0 + 3 and 2 + 2
    // + 0 + 4.
    EXPECT_EQ(scan({stream}), (Counts{5, 8}));

    const auto scanner = make_usage_scanner(Endpoint::Chat, AnswerForm::EventStream);
    // The cut falls inside a key. Neither the finished JSON nor the carriage return after it
    // yields usage; only the line feed in the fourth piece does.
    EXPECT_FALSE(scanner->feed("data: {\"choices\":[]}\ndata: {\"usage\":{\"prompt_to").usage);
    EXPECT_FALSE(scanner->feed("kens\":7,\"completion_tokens\":3}}").usage);
    EXPECT_FALSE(scanner->feed("\r").usage);
    const ScanResult found = scanner->feed("\nevent: x");
    ASSERT_TRUE(found.usage);
    EXPECT_EQ(found.usage->input, 7u);
    EXPECT_EQ(found.usage->output, 3u);
    // The scanner still holds "event: x" from the piece before, so this text completes that line
    // and does not start one of its own.
    EXPECT_FALSE(scanner->feed("data: [DONE]\n").usage);
}

// A line whose unfinished part is longer than 65,536 bytes when a piece ends is given up; the
// lines after it are read as ever.
TEST(ChatStreamUsage, ALineLongerThan64KiBAcrossPiecesIsGivenUp) {
    std::string line = "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4},\"pad\":\"";
    // Pads to 70,000 bytes in all, keeping two for the closing quote and brace. The usage sits at
    // the front, so a line that is given up loses counts that had already arrived.
    line += std::string(70'000 - line.size() - 2, 'x');
    line += "\"}";
    ASSERT_EQ(line.size(), 70'000u);
    struct Case {
        std::vector<std::size_t> pieces;  // lengths of the first pieces, all without a line feed
        bool kept;
    };
    // What matters is the total held when a piece ends, not the size of one piece: 30,000 + 35,536
    // is 65,536 and is kept, one byte more is not.
    const Case cases[] = {
        {{65'536}, true},          {{65'537}, false},       {{30'000, 35'536}, true},
        {{30'000, 35'537}, false}, {{65'535, 1}, true},     {{65'536, 1}, false},
    };
    const std::string after = "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\n";
    for (const auto& c : cases) {
        std::vector<std::string_view> pieces;
        std::size_t offset = 0;
        for (const std::size_t piece : c.pieces) {
            pieces.push_back(std::string_view(line).substr(offset, piece));
            offset += piece;
        }
        // The pieces are views, so this string has to stay alive until scan returns. It brings the
        // line feed that completes the long line.
        const std::string rest = line.substr(offset) + "\n";
        pieces.push_back(rest);
        pieces.push_back(after);
        // A kept line adds 3 and 4 to the 1 and 1 of the line after it. A dropped one leaves 1 and
        // 1, which also shows that reading resumes at the next line.
        EXPECT_EQ(scan(pieces), (c.kept ? Counts{4, 5} : Counts{1, 1})) << offset;
    }
    // Within one piece a line may be of any length.
    EXPECT_EQ(scan({line + "\n"}), (Counts{3, 4}));
    const std::string head = "data: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":6}}\n";
    // The first piece both completes an event and leaves 65,537 bytes unfinished. Giving up that
    // rest must not lose the event already found: 5 + 1 and 6 + 1.
    EXPECT_EQ(scan({head + std::string(65'537, 'x'), "\n" + after}), (Counts{6, 7}));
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
// Sums {1, 2}, {0, 0}, {0, 5} and {30, 0}. The lines with 100 lack the exact prefix, the one with
// 12 lacks a second count, and the last has no line feed.
const Counts kStreamCounts = {31, 7};

TEST(ChatStreamUsage, PieceBoundariesNeverChangeWhatIsFound) {
    const std::string_view stream = kStream;
    // Checks the undivided stream first, as a wrong total here would make each split below fail as
    // well.
    ASSERT_EQ(scan({stream}), kStreamCounts);
    // Both ends are included, so an empty first piece and an empty last piece are tried too.
    for (std::size_t split = 0; split <= stream.size(); ++split) {
        EXPECT_EQ(scan({stream.substr(0, split), stream.substr(split)}), kStreamCounts) << "split at " << split;
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        bytes.push_back(stream.substr(i, 1));
    }
    EXPECT_EQ(scan(bytes), kStreamCounts);
    std::mt19937 random(20240611);
    // A length of 0 is allowed and feeds an empty piece; the offset then stays put until a longer
    // one is drawn.
    std::uniform_int_distribution<std::size_t> length(0, 48);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string_view> pieces;
        for (std::size_t offset = 0; offset < stream.size();) {
            const std::size_t n = std::min(length(random), stream.size() - offset);
            pieces.push_back(stream.substr(offset, n));
            offset += n;
        }
        EXPECT_EQ(scan(pieces), kStreamCounts) << "round " << round;
    }
}

// A whole chat answer: its counts when it is one JSON value, each 0 when missing or not a count.
TEST(ChatJsonUsage, CountsOfAWholeAnswer) {
    // Here a missing or unusable count becomes 0 and the other is kept, unlike in the stream,
    // where both are required. Valid JSON without usage gives zeros, while a body that is not one
    // JSON value gives no usage at all.
    const std::pair<std::string, std::optional<Counts>> cases[] = {
        {R"({"usage":{"prompt_tokens":30,"completion_tokens":5}})", Counts{30, 5}},
        {R"({"usage":{"prompt_tokens":30}})", Counts{30, 0}},
        {R"({"usage":{"prompt_tokens":"30","completion_tokens":-5}})", Counts{0, 0}},
        {R"({"choices":[]})", Counts{0, 0}},
        {R"({"usage":{"prompt_tokens":30,"completion_tokens":5}} trailing)", std::nullopt},
        {"<html>oops</html>", std::nullopt},
    };
    for (const auto& [body, counts] : cases) {
        const ScanResult found = make_usage_scanner(Endpoint::Chat, AnswerForm::Json)->feed(body);
        EXPECT_EQ(found.usage ? std::optional<Counts>(Counts{found.usage->input, found.usage->output}) : std::nullopt,
                  counts)
            << body;
    }
}

}  // namespace
}  // namespace tovarlen
