/*
 * Checks both directions between an intent and its text: the name an enumerator prints as, and
 * whether a configured entry names a given intent.
 */
#include "intent/intent.hpp"

#include <gtest/gtest.h>

namespace tovarlen {
namespace {

TEST(Intent, NamesInDeclarationOrder) {
    const char* expected[] = {"SHELL", "SIMPLE_CODE", "DEBUG", "ARCHITECTURE", "EXPLORATION",
                              "REVIEW", "META", "VISION", "UNKNOWN"};
    // The cast ties each name to a numeric value, 0 for SHELL up to 8 for UNKNOWN, so reordering
    // the enumerators fails here.
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(intent_name(static_cast<Intent>(i)), expected[i]);
    }
}

TEST(Intent, ConfiguredEntriesMatchIgnoringAsciiCaseOnly) {
    struct Case {
        std::string entry;
        Intent intent;
        bool matches;
    };
    // The whole entry must match, and an empty one does not name even Unknown.
    const Case cases[] = {
        {"SHELL", Intent::Shell, true},         {"shell", Intent::Shell, true},
        {"Shell", Intent::Shell, true},         {"simple_code", Intent::SimpleCode, true},
        {"SHELL ", Intent::Shell, false},       {"SHEL", Intent::Shell, false},
        {"META", Intent::Shell, false},         {"simple-code", Intent::SimpleCode, false},
        {"\xc5\xbfHELL", Intent::Shell, false},  // long s folds to s in Unicode, not in ASCII
        {"", Intent::Unknown, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names_intent(c.entry, c.intent), c.matches) << c.entry;
    }
}

}  // namespace
}  // namespace tovarlen
