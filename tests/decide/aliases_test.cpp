#include "decide/aliases.hpp"

#include <gtest/gtest.h>

namespace tovarlen {
namespace {

TEST(AliasPattern, StarStandsForAnyRun) {
    struct Case {
        std::string pattern;
        std::string text;
        bool matches;
    };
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

TEST(Aliases, TheFirstMatchWins) {
    const std::vector<AliasConfig> aliases = {{"claude-*", "first"}, {"claude-3*", "second"}};
    EXPECT_EQ(aliased_model(aliases, "claude-3-opus"), "first");
    EXPECT_EQ(aliased_model(aliases, "gpt"), std::nullopt);
    EXPECT_EQ(alias_line("a", "b").text, "Alias: a -> b");
}

}  // namespace
}  // namespace tovarlen
