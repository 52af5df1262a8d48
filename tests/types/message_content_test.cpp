/*
 * Pins how message content reads as plain text, whether it holds one string or a list of parts.
 * Two small helpers build the list form, and tables of cases run it through text_content,
 * text_length and contains. Searches are judged against the same joined text that the first table
 * spells out.
 */
#include "types/chat.hpp"

#include <gtest/gtest.h>

namespace tovarlen {
namespace {

MessageContent parts(std::vector<ContentPart> list) {
    return MessageContent{std::move(list)};
}

ContentPart image() {
    return ImageUrlPart{ImageUrl{"data:image/png;base64,AA", std::nullopt}};
}

TEST(MessageContent, TextJoinsTextPartsWithLineFeeds) {
    struct Case {
        MessageContent content;
        std::string expected;
    };
    const Case cases[] = {
        {MessageContent{std::string("")}, ""},
        {MessageContent{std::string(" as is \n")}, " as is \n"},
        {parts({TextPart{"a"}, image(), TextPart{"b"}}), "a\nb"},
        {parts({TextPart{""}, TextPart{""}}), "\n"},
        {parts({image(), image()}), ""},
        {parts({}), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.content.text_content(), c.expected);
        // The length must include the joining line feeds: text "a", an image and text "b" give 3.
        EXPECT_EQ(c.content.text_length(), c.expected.size());
    }
}

TEST(MessageContent, ContainsSearchesExactBytes) {
    struct Case {
        MessageContent content;
        std::string needle;
        bool expected;
    };
    // A needle may span the joint between two parts, or match half of a UTF-8 character; an empty
    // one is found even without parts.
    const Case cases[] = {
        {MessageContent{std::string("")}, "", true},
        {MessageContent{std::string("")}, "a", false},
        {parts({}), "", true},
        {parts({image()}), "data", false},
        {parts({TextPart{"list"}, TextPart{"the"}}), "list the", false},
        {parts({TextPart{"list"}, TextPart{"the"}}), "list\nthe", true},
        {MessageContent{std::string("fix the bug")}, "Fix", false},
        {MessageContent{std::string("caf\xc3\xa9")}, "\xc3\xa9", true},
        {MessageContent{std::string("caf\xc3\xa9")}, "\xc3", true},
        {MessageContent{std::string("cafe")}, "\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.content.contains(c.needle), c.expected) << c.needle;
    }
}

}  // namespace
}  // namespace tovarlen
