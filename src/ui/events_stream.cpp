#include "ui/events_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <set>

#include "json/writer.hpp"
#include "text/sse_event.hpp"
#include "text/utc_time.hpp"

namespace tovarlen::ui {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How often a viewer's feed looks for news, how long it stays silent at most, and how long a
// viewer may take to take one piece (its connection's buffers full) before it is dropped.
constexpr auto kTick = 250ms;
constexpr auto kLongestSilence = 15s;
constexpr auto kSlowestTake = 5s;

class EventsStream final : public http_server::BodyStream {
public:
    EventsStream(const AppState& state, dashboard::LiveFeed::Seat seat, const asio::any_io_executor& executor)
        : state_(state), seat_(std::move(seat)), timer_(executor) {}

    asio::awaitable<Expected<std::optional<std::string>, http_server::BodyBroken>> next() override {
        const auto now = std::chrono::steady_clock::now();
        if (!sent_snapshot_) {
            sent_snapshot_ = true;
            handed_at_ = now;
            co_return snapshot();
        }
        if (now - handed_at_ > kSlowestTake) {
            co_return std::optional<std::string>();  // too slow a viewer: its page connects anew
        }
        const auto silent_since = now;
        for (;;) {
            timer_.expires_after(kTick);
            auto [error] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
            if (error || feed().closed()) {
                co_return std::optional<std::string>();  // the viewer left, or the server stops
            }
            std::string events;
            std::string requests;
            // More requests than the feed keeps may have finished since the last look: the
            // newest are shown, as the page shows the newest only.
            const dashboard::LiveFeed::Read read = feed().append_after(newest_, requests);
            newest_ = read.newest;
            if (read.lines > 0) {
                append_sse_event(events, "requests", "[" + requests + "]");
            }
            std::string back_ends = back_ends_json(*state_.health);
            if (back_ends != back_ends_) {
                append_sse_event(events, "backends", back_ends);
                back_ends_ = std::move(back_ends);
            }
            if (events.empty() && std::chrono::steady_clock::now() - silent_since >= kLongestSilence) {
                events = ": still here\n\n";
            }
            if (!events.empty()) {
                handed_at_ = std::chrono::steady_clock::now();
                co_return std::optional<std::string>(std::move(events));
            }
        }
    }

private:
    dashboard::LiveFeed& feed() const { return state_.dashboard->feed; }

    std::string snapshot() {
        const dashboard::Dashboard& dashboard = *state_.dashboard;
        back_ends_ = back_ends_json(*state_.health);
        std::string requests;
        newest_ = feed().append_kept(requests).newest;
        std::string data;
        json::Writer w(data);
        w.begin_object();
        w.key("version");
        w.string(TOVARLEN_VERSION);
        w.key("started");
        fmt::memory_buffer started;
        append_rfc3339(started, dashboard.started);
        w.string(std::string_view(started.data(), started.size()));
        w.key("address");
        w.string(dashboard.address);
        w.key("ledger");
        w.boolean(dashboard.ledger.has_value());
        w.key("prices");  // the models the page may compare the local answers with
        w.begin_array();
        std::set<std::string_view> listed;
        for (const PriceConfig& price : state_.config.prices) {
            if (listed.insert(price.match).second) {
                w.string(price.match);
            }
        }
        w.end_array();
        w.key("backends");
        w.raw(back_ends_);
        w.key("requests");
        w.raw("[" + requests + "]");
        w.end_object();
        std::string events = "retry: 3000\n\n";
        append_sse_event(events, "snapshot", data);
        return events;
    }

    const AppState& state_;
    dashboard::LiveFeed::Seat seat_;
    asio::steady_timer timer_;
    bool sent_snapshot_ = false;
    std::chrono::steady_clock::time_point handed_at_;  // when the last piece was handed over
    std::uint64_t newest_ = 0;  // the newest request line sent
    std::string back_ends_;     // as last sent
};

}  // namespace

std::string back_ends_json(const BackEndHealth& health) {
    const auto now = BackEndHealth::Clock::now();
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const BackEndHealth::State& back_end : health.states()) {
        w.begin_object();
        w.key("name");
        w.string(back_end.back_end);
        w.key("state");
        w.string(back_end.up                                                  ? "up"
                 : back_end.cooling_until && *back_end.cooling_until > now ? "cooling down"
                                                                            : "down");
        w.key("last_error");
        w.string(back_end.last_error);
        w.end_object();
    }
    w.end_array();
    return out;
}

std::unique_ptr<http_server::BodyStream> events_stream(const AppState& state, dashboard::LiveFeed::Seat seat,
                                                       const asio::any_io_executor& executor) {
    return std::make_unique<EventsStream>(state, std::move(seat), executor);
}

}  // namespace tovarlen::ui
