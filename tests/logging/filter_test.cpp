/*
 * Checks which levels and targets a filter text lets through. Each table row is parsed afresh and
 * asked about one level and one target. The tables go from a bare level, through a target with a
 * level and a bare target, to several directives joined by commas, and the last test covers text
 * that falls back to info.
 */
#include "logging/filter.hpp"

#include <gtest/gtest.h>

namespace tovarlen::logging {
namespace {

struct Case {
    std::string filter;
    Level level;
    std::string target;
    bool enabled;
};

void expect_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // The row is printed because the tables share this one check, so the line number of a
        // failure would not tell which row it was.
        EXPECT_EQ(Filter::parse(c.filter).enabled(c.level, c.target), c.enabled)
            << "filter \"" << c.filter << "\", level " << static_cast<int>(c.level) << ", target " << c.target;
    }
}

// A level admits itself and the more severe ones, so info passes errors but not debug. Off stops
// even errors, and level names match in any case.
TEST(Filter, BareLevelAppliesToEveryTarget) {
    expect_cases({
        {"info", Level::Info, "tovarlen", true},
        {"info", Level::Error, "curl", true},
        {"info", Level::Debug, "tovarlen::server", false},
        {"debug", Level::Debug, "anything", true},
        {"debug", Level::Trace, "anything", false},
        {"warn", Level::Info, "tovarlen", false},
        {"warn", Level::Warn, "tovarlen", true},
        {"error", Level::Warn, "tovarlen", false},
        {"trace", Level::Trace, "curl", true},
        {"WARN", Level::Warn, "tovarlen", true},
        {"Debug", Level::Debug, "tovarlen", true},
        {"off", Level::Error, "tovarlen", false},
        {"OFF", Level::Error, "curl", false},
    });
}

// A match must end at the target's own end or at a double colon: tovarlen=debug covers
// tovarlen::server, but neither tovarlen_x nor tovarlen:x. With no bare level in the text, other
// targets get nothing, not even errors.
TEST(Filter, TargetLevelCoversTheTargetAndWholeSegmentsBelowIt) {
    expect_cases({
        {"tovarlen=debug", Level::Debug, "tovarlen", true},
        {"tovarlen=debug", Level::Debug, "tovarlen::server", true},
        {"tovarlen=debug", Level::Debug, "tovarlen::config", true},
        {"tovarlen=debug", Level::Trace, "tovarlen::server", false},
        {"tovarlen=debug", Level::Debug, "tovarlen_x", false},
        {"tovarlen=debug", Level::Debug, "tovarlen:x", false},
        {"tovarlen=debug", Level::Error, "curl", false},
        {"tovarlen::server=trace", Level::Trace, "tovarlen::server", true},
        {"tovarlen::server=trace", Level::Info, "tovarlen", false},
        {"tovarlen=off", Level::Error, "tovarlen::server", false},
        {"tovarlen=DEBUG", Level::Debug, "tovarlen", true},
    });
}

// A lone word that is no level name counts as a target. An unknown level such as verbose therefore
// silences tovarlen instead of falling back to info.
TEST(Filter, BareTargetEnablesEveryLevelOfThatTargetOnly) {
    expect_cases({
        {"curl", Level::Trace, "curl", true},
        {"curl", Level::Error, "curl", true},
        {"curl", Level::Info, "tovarlen", false},
        {"curl", Level::Error, "tovarlen::server", false},
        {"verbose", Level::Info, "tovarlen", false},
        {"tovarlen", Level::Trace, "tovarlen::config", true},
    });
}

// The longest matching target decides, not the order, so warn may stand before or after
// tovarlen=debug. The longer target can also lower the level, as tovarlen::server=error does under
// tovarlen=trace. Where one target appears twice, the later error holds and Warn is refused.
// Blanks around a directive are ignored.
TEST(Filter, MostSpecificDirectiveWins) {
    expect_cases({
        {"warn,tovarlen=debug", Level::Debug, "tovarlen::server", true},
        {"warn,tovarlen=debug", Level::Info, "curl", false},
        {"warn,tovarlen=debug", Level::Warn, "curl", true},
        {"tovarlen=debug,warn", Level::Debug, "tovarlen", true},
        {"tovarlen=trace,tovarlen::server=error", Level::Warn, "tovarlen::server", false},
        {"tovarlen=trace,tovarlen::server=error", Level::Trace, "tovarlen::config", true},
        {"tovarlen::server=error,tovarlen=trace", Level::Warn, "tovarlen::server", false},
        {"trace,tovarlen=off", Level::Error, "tovarlen::server", false},
        {"trace,tovarlen=off", Level::Trace, "curl", true},
        {"info,curl=off,curl::h2=debug", Level::Debug, "curl::h2", true},
        {"tovarlen=debug,tovarlen=error", Level::Warn, "tovarlen", false},
        {" info , curl=trace ", Level::Trace, "curl", true},
    });
}

TEST(Filter, TextThatDoesNotParseMeansInfo) {
    // One bad directive spoils the whole text: warn,tovarlen=loud gives info for all targets and
    // does not keep its valid warn.
    for (const std::string text : {"tovarlen=loud", "", ",", "=debug", "tovarlen=", "a=b=c", "warn,tovarlen=loud",
                                   "tovarlen debug", "tovarlen=debug;curl"}) {
        const Filter filter = Filter::parse(text);
        EXPECT_TRUE(filter.enabled(Level::Info, "tovarlen")) << text;
        EXPECT_TRUE(filter.enabled(Level::Info, "curl")) << text;
        EXPECT_FALSE(filter.enabled(Level::Debug, "tovarlen")) << text;
    }
}

}  // namespace
}  // namespace tovarlen::logging
