#include "decide/aliases.hpp"

#include <gtest/gtest.h>

namespace tovarlen {
namespace {

TEST(Aliases, TheFirstMatchWins) {
    const std::vector<AliasConfig> aliases = {{"claude-*", "first"}, {"claude-3*", "second"}};
    EXPECT_EQ(aliased_model(aliases, "claude-3-opus"), "first");
    EXPECT_EQ(aliased_model(aliases, "gpt"), std::nullopt);
    EXPECT_EQ(alias_line("a", "b").text, "Alias: a -> b");
}

}  // namespace
}  // namespace tovarlen
