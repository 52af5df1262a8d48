#include "usage/json_value_finder.hpp"

#include <gtest/gtest.h>

namespace tovarlen {
namespace {

// Every value found at the paths, with its path's index, the document fed in pieces of `piece`
// bytes (0: whole).
std::vector<std::pair<std::size_t, std::string>> found_in(const std::string& document,
                                                          std::vector<JsonValueFinder::Path> paths,
                                                          std::size_t piece = 0) {
    std::vector<std::pair<std::size_t, std::string>> found;
    JsonValueFinder finder(std::move(paths), [&](std::size_t path, std::string_view value) {
        found.emplace_back(path, std::string(value));
    });
    if (piece == 0) {
        finder.feed(document);
    } else {
        for (std::size_t at = 0; at < document.size(); at += piece) {
            finder.feed(std::string_view(document).substr(at, piece));
        }
    }
    return found;
}

TEST(JsonValueFinder, FindsValuesAtTheirPathsOnlySplitAnywhere) {
    struct Case {
        std::string document;
        std::vector<std::pair<std::size_t, std::string>> expected;
    };
    const std::vector<JsonValueFinder::Path> paths = {{"response", "usage"}, {"type"}};
    const Case cases[] = {
        {R"({"type":"response.completed","response":{"id":"r","usage":{"input_tokens":5,"x":[1,{"a":"}"}]}}})",
         {{1, R"("response.completed")"}, {0, R"({"input_tokens":5,"x":[1,{"a":"}"}]})"}}},
        // Keys with the same names elsewhere, escapes in keys and strings, and a scalar value.
        {R"({"a":{"type":"no"},"list":[{"response":{"usage":1}}],"typ\u0065":"yes\"\\","response":{"usage":42 }})",
         {{1, R"("yes\"\\")"}, {0, "42"}}},
        {R"( { "response" : { "usage" : null } , "type" : true } )", {{0, "null"}, {1, "true"}}},
        {R"(["type","response"])", {}},
        {R"({"response":{"usage":{}},"response":{"usage":[2]}})", {{0, "{}"}, {0, "[2]"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(found_in(c.document, paths), c.expected) << c.document;
        for (std::size_t piece = 1; piece <= 3; ++piece) {
            EXPECT_EQ(found_in(c.document, paths, piece), c.expected) << c.document << " in pieces of " << piece;
        }
    }
}

TEST(JsonValueFinder, HoldsOnlyWhatItFindsWhateverTheDocumentsSize) {
    // An answer far larger than any limit, its usage at the end.
    const std::string output(1 << 20, 'x');
    const std::string document = R"({"output":[{"text":")" + output + R"("}],"usage":{"input_tokens":7}})";
    EXPECT_EQ(found_in(document, {{"usage"}}, 4096),
              (std::vector<std::pair<std::size_t, std::string>>{{0, R"({"input_tokens":7})"}}));
    // A value past the limit is passed over; a later one is still found.
    const std::string huge = R"({"usage":")" + std::string(JsonValueFinder::kMaxValue, 'u') + R"(","usage":{"a":1}})";
    EXPECT_EQ(found_in(huge, {{"usage"}}, 1000), (std::vector<std::pair<std::size_t, std::string>>{{0, R"({"a":1})"}}));
    // Nesting past the limit ends the search in that document.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    EXPECT_TRUE(found_in(R"({"d":)" + deep + R"(,"usage":1})", {{"usage"}}).empty());
}

}  // namespace
}  // namespace tovarlen
