// The dashboard's live feed: seats for at most eight viewers, the last 200 requests kept, each
// viewer reading what came after what it has.

#include "dashboard/live_feed.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tovarlen::dashboard {
namespace {

LedgerEntry entry_of(int n) {
    LedgerEntry entry;
    entry.id = "r" + std::to_string(n);
    return entry;
}

// The ids in a read's JSON elements, in order.
std::vector<std::string> ids_in(const std::string& elements) {
    std::vector<std::string> ids;
    for (std::size_t at = elements.find("\"id\":\""); at != std::string::npos; at = elements.find("\"id\":\"", at + 1)) {
        const std::size_t start = at + 6;
        ids.push_back(elements.substr(start, elements.find('"', start) - start));
    }
    return ids;
}

TEST(LiveFeed, SeatsForEightViewersGivenBackWhenTheyLeave) {
    LiveFeed feed;
    EXPECT_FALSE(feed.watched());
    std::vector<LiveFeed::Seat> seats;
    for (std::size_t i = 0; i < LiveFeed::kMaxViewers; ++i) {
        auto seat = feed.take_seat();
        ASSERT_TRUE(seat.has_value()) << i;
        seats.push_back(std::move(*seat));
    }
    EXPECT_TRUE(feed.watched());
    EXPECT_FALSE(feed.take_seat().has_value());
    seats.pop_back();
    EXPECT_TRUE(feed.take_seat().has_value());  // and given back at once, as a temporary
    seats.clear();
    EXPECT_FALSE(feed.watched());
}

TEST(LiveFeed, KeepsTheLastRequests) {
    LiveFeed feed;
    std::string out;
    LiveFeed::Read read = feed.append_kept(out);
    EXPECT_EQ(read.newest, 0u);
    EXPECT_EQ(out, "");

    for (int n = 1; n <= 3; ++n) {
        feed.request_finished(entry_of(n));
    }
    read = feed.append_after(1, out);
    EXPECT_EQ(read.newest, 3u);
    EXPECT_EQ(read.lines, 2u);
    EXPECT_EQ(ids_in(out), (std::vector<std::string>{"r2", "r3"}));
    EXPECT_EQ(out.front(), '{');  // elements without a newline, separated by commas
    EXPECT_EQ(out.find('\n'), std::string::npos);

    const int total = static_cast<int>(LiveFeed::kKeptRequests) + 50;
    for (int n = 4; n <= total; ++n) {
        feed.request_finished(entry_of(n));
    }
    out.clear();
    read = feed.append_kept(out);
    const std::vector<std::string> kept = ids_in(out);
    ASSERT_EQ(kept.size(), LiveFeed::kKeptRequests);
    EXPECT_EQ(kept.front(), "r51");
    EXPECT_EQ(kept.back(), "r" + std::to_string(total));

    out.clear();
    read = feed.append_after(10, out);  // a viewer further behind than the ring gets what is kept
    EXPECT_EQ(read.lines, LiveFeed::kKeptRequests);
    EXPECT_EQ(ids_in(out).front(), "r51");
    out.clear();
    EXPECT_EQ(feed.append_after(static_cast<std::uint64_t>(total), out).lines, 0u);
}

}  // namespace
}  // namespace tovarlen::dashboard
