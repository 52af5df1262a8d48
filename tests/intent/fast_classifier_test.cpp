/*
 * Pins down how a conversation is sorted into an intent by keywords, without any model call. A
 * table of conversations runs through one classifier, and intent, confidence and reason must all
 * match. Only the last user message counts, and when it fits several keyword groups the order of
 * the groups decides. Many cases sit on the edges of plain substring matching, so a change to the
 * keywords, their blanks or the order of the groups is likely to show up here.
 */
#include "intent/fast_classifier.hpp"

#include <gtest/gtest.h>

namespace tovarlen {
namespace {

ChatMessage message(MessageRole role, std::string text) {
    return ChatMessage{.role = role, .content = MessageContent{std::move(text)}};
}

ChatMessage user(std::string text) {
    return message(MessageRole::User, std::move(text));
}

// Builds content as a list of parts, the other form besides plain text, so that the joining of
// text parts can be tested.
ChatMessage user_parts(std::vector<ContentPart> parts) {
    return ChatMessage{.role = MessageRole::User, .content = MessageContent{std::move(parts)}};
}

struct Case {
    std::string name;
    std::vector<ChatMessage> messages;
    Intent intent;
    // Compared exactly, without a tolerance, so the f suffix matters: the double 0.8 is not equal
    // to 0.8f.
    float confidence;
    std::string reason;
};

TEST(FastClassifier, ClassifiesTheLastUserMessage) {
    const ContentPart image = ImageUrlPart{ImageUrl{"data:image/png;base64,AA", std::nullopt}};
    // Also the reason when the last user message is empty: the classifier does not go back to an
    // earlier one, even if that would match.
    const std::string no_user = "No user message found";
    // Used when a user message exists but fits no group. A message with only an image ends here
    // too, so an image by itself does not make the intent Vision.
    const std::string no_match = "No patterns matched, using default";
    // Group order beats both position and confidence: "who are you, and run the tests" is Shell at
    // 0.8, not Meta at 0.9. Matches may lie inside words, as "test" in "latest" or "ls " in "tools
    // please". Blanks are part of some keywords, so "ls" alone, "please fix" and "fix." match
    // nothing. Text parts are joined by a line feed, so "list" and "the files" do not form "list
    // the files". The last case is Cyrillic that only looks like TEST; letters are lower-cased but
    // not mapped to similar ones.
    const Case cases[] = {
        {"no messages", {}, Intent::Unknown, 0.3f, no_user},
        {"no user role", {message(MessageRole::System, "list the files"), message(MessageRole::Assistant, "run ")},
         Intent::Unknown, 0.3f, no_user},
        {"empty last user", {user("list the files"), user("")}, Intent::Unknown, 0.3f, no_user},
        {"empty part list", {user_parts({})}, Intent::Unknown, 0.3f, no_user},
        {"image only", {user_parts({image})}, Intent::Unknown, 0.3f, no_match},
        {"developer is no user", {user("who are you?"), message(MessageRole::Developer, "list the files")},
         Intent::Meta, 0.9f, "Matched meta-question keywords"},
        {"user then assistant", {user("who are you?"), message(MessageRole::Assistant, "list the files")},
         Intent::Meta, 0.9f, "Matched meta-question keywords"},
        {"upper case", {user("LIST THE FILES")}, Intent::Shell, 0.8f, "Matched shell-related keywords"},
        {"shell before meta", {user("who are you, and run the tests")}, Intent::Shell, 0.8f,
         "Matched shell-related keywords"},
        {"an earlier group found later in the text", {user("please explain this design, then review it. error in: ls ")},
         Intent::Shell, 0.8f, "Matched shell-related keywords"},
        {"the last keyword at the very end", {user("nothing else but plan ")}, Intent::Architecture, 0.7f,
         "Matched architecture/design keywords"},
        {"simple code", {user("Please fix the regex")}, Intent::SimpleCode, 0.7f, "Matched simple code keywords"},
        {"no blank after fix", {user("please fix")}, Intent::Unknown, 0.3f, no_match},
        {"fix before full stop", {user("fix.")}, Intent::Unknown, 0.3f, no_match},
        {"fix the error", {user("fix the error")}, Intent::SimpleCode, 0.7f, "Matched simple code keywords"},
        {"debug", {user("It crashes")}, Intent::Debug, 0.75f, "Matched debug/error keywords"},
        {"exception", {user("there is an exception")}, Intent::Debug, 0.75f, "Matched debug/error keywords"},
        {"inside a word", {user("why does the rebuild fail")}, Intent::Shell, 0.8f, "Matched shell-related keywords"},
        {"error in my test", {user("error in my test")}, Intent::Shell, 0.8f, "Matched shell-related keywords"},
        {"latest", {user("the latest news")}, Intent::Shell, 0.8f, "Matched shell-related keywords"},
        {"vision", {user("look at this screenshot")}, Intent::Vision, 0.8f, "Matched vision-related keywords"},
        {"review", {user("can you review this")}, Intent::Review, 0.7f, "Matched review/analysis keywords"},
        {"architecture", {user("refactor this module")}, Intent::Architecture, 0.7f,
         "Matched architecture/design keywords"},
        {"exploration", {user("explain this function")}, Intent::Exploration, 0.7f,
         "Matched exploration/understanding keywords"},
        {"ls at the end", {user("ls")}, Intent::Unknown, 0.3f, no_match},
        {"tools then blank", {user("tools please")}, Intent::Shell, 0.8f, "Matched shell-related keywords"},
        {"parts joined by line feed", {user_parts({TextPart{"list"}, TextPart{"the files"}})}, Intent::Unknown, 0.3f,
         no_match},
        {"parts with image between", {user_parts({TextPart{"see"}, image, TextPart{"the diagram"}})}, Intent::Vision,
         0.8f, "Matched vision-related keywords"},
        // Full Unicode lower-casing: KELVIN SIGN (U+212A) lowers to an ASCII k.
        {"kelvin sign", {user("LOO\xe2\x84\xaa AT THIS")}, Intent::Vision, 0.8f, "Matched vision-related keywords"},
        {"non-ascii around keywords", {user("\xc3\x89T\xc3\x89: EXPLAIN \xce\xa3\xce\x91")}, Intent::Exploration, 0.7f,
         "Matched exploration/understanding keywords"},
        {"cyrillic look-alike", {user("\xd0\xa2\xd0\x95\xd0\xa1\xd0\xa2")}, Intent::Unknown, 0.3f, no_match},
    };
    // One const instance serves all cases, so no result may depend on the conversations before it.
    const FastClassifier classifier;
    for (const auto& c : cases) {
        IntentClassification result = classifier.classify_fast(c.messages);
        // Non-fatal checks labelled with the case name, so one run reports every case that
        // differs.
        EXPECT_EQ(result.intent, c.intent) << c.name;
        EXPECT_EQ(result.confidence, c.confidence) << c.name;
        EXPECT_EQ(result.reason, c.reason) << c.name;
    }
}

}  // namespace
}  // namespace tovarlen
