/*
 * Checks that a pattern must cover the whole text, with each star matching any run of characters,
 * even none.
 */
#include "text/pattern.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovarlen {
namespace {

TEST(Pattern, StarStandsForAnyRun) {
    struct Case {
        std::string pattern;
        std::string text;
        bool matches;
    };
    // "claude-haiku-4" fails because the pattern needs two hyphens before "haiku", while
    // "claude--haiku-" passes with both stars empty. In the last case the first star must leave
    // enough letters for the rest.
    const Case cases[] = {
        {"claude-*-haiku-*", "claude-3-5-haiku-20241022", true},
        {"claude-*-haiku-*", "claude-haiku-4", false},
        {"claude-*-haiku-*", "claude--haiku-", true},
        {"*", "", true},
        {"*", "anything", true},
        {"gpt-4o", "gpt-4o", true},
        {"gpt-4o", "gpt-4o-mini", false},
        {"*mini", "gpt-4o-mini", true},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"**x", "x", true},
        {"", "", true},
        {"", "a", false},
        {"a*aaa*a", std::string(40, 'a'), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(matches_pattern(c.pattern, c.text), c.matches) << c.pattern << " / " << c.text;
    }
}

}  // namespace
}  // namespace tovarlen
