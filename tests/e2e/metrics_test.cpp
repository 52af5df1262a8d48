// "/metrics" after known traffic over both protocols: every value is what the traffic made it.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>

#include "e2e/http_call.hpp"
#include "e2e/mock_backend.hpp"
#include "e2e/proxy_process.hpp"

namespace tovarlen::e2e {
namespace {

// The samples of an exposition: series (name and labels, as written) to value; every sample line
// must belong to a family announced by its HELP and TYPE lines.
std::map<std::string, double> parse_exposition(const std::string& text) {
    std::map<std::string, double> samples;
    std::set<std::string> families;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("# TYPE ")) {
            // The name runs from offset 7 to the next space: "# TYPE x_total counter" gives
            // "x_total". A family is known from this line on, so samples standing before it are
            // reported.
            families.insert(line.substr(7, line.find(' ', 7) - 7));
            continue;
        }
        if (line.starts_with("#")) {
            continue;
        }
        // The last space, because label values may contain spaces themselves; the value after it
        // cannot.
        const std::size_t space = line.rfind(' ');
        const std::string series = line.substr(0, space);
        // Without labels find gives npos, and the whole series is the name.
        std::string name = series.substr(0, series.find('{'));
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            // A histogram is announced once, but its samples carry suffixes:
            // "tovarlen_request_duration_seconds_count" belongs to
            // "tovarlen_request_duration_seconds". The suffix is cut only when the full name is
            // not a family, so a counter whose own name ends in "_count" stays whole.
            if (!families.contains(name) && name.ends_with(suffix)) {
                name.resize(name.size() - std::string_view(suffix).size());
            }
        }
        EXPECT_TRUE(families.contains(name)) << "no TYPE line for " << line;
        // emplace does not overwrite, so a series that appears twice is reported instead of the
        // later value hiding the first.
        EXPECT_TRUE(samples.emplace(series, std::stod(line.substr(space + 1))).second) << "repeated " << series;
    }
    return samples;
}

// Nothing is shared here, unlike a fixture with a static process: each protocol's run starts its
// own proxy, so its counters begin at zero.
class Metrics : public ::testing::TestWithParam<Protocol> {};

TEST_P(Metrics, ValuesAreWhatTheTrafficMade) {
    MockBackend remote;
    MockBackend local;
    // Streams report 7 and 3 tokens and plain answers 5 and 2, so the sums below show which
    // requests were counted. The model name "slow-down" asks for the 429.
    remote.set_script([](ServerConnection& connection, const ReceivedRequest& request) {
        if (request.body.find("\"stream\":true") != std::string::npos) {
            return answer_stream(200, {"data: {\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}\n\n",
                                       "data: [DONE]\n\n"})(connection, request);
        }
        if (request.body.find("slow-down") != std::string::npos) {
            return answer_json(429, "{}")(connection, request);
        }
        return answer_json(200, R"({"usage":{"prompt_tokens":5,"completion_tokens":2}})")(connection, request);
    });
    local.set_script(answer_json(200, R"({"usage":{"prompt_tokens":30,"completion_tokens":4}})"));
    const std::uint16_t port = free_port();
    // A port on which nothing listens: connecting to it fails, which has to give a 502 and one
    // error of class "connect".
    const std::uint16_t dead = http_client::testing::closed_port();
    ProxyProcess proxy(port, config_yaml(port, remote.base_url(), local.chat_url(),
                                         "upstreams:\n  - name: gone\n    url: \"http://127.0.0.1:" +
                                             std::to_string(dead) + "/v1\"\n    models: [gone]\n"));
    const auto chat = [&](const std::string& body, std::vector<std::string> headers = {}) {
        return post_json(proxy.url("/v1/chat/completions"), body, std::move(headers), GetParam()).status;
    };
    // The quote in the model name is there to test the escaping of label values; the JSON text and
    // the expected label happen to write it alike.
    EXPECT_EQ(chat(R"({"model":"m\"1","messages":[]})"), 200);
    EXPECT_EQ(chat(R"({"model":"m\"1","messages":[]})"), 200);
    EXPECT_EQ(chat(R"({"model":"slow-down","messages":[]})"), 429);
    EXPECT_EQ(chat(R"({"model":"local-model","messages":[]})"), 200);
    EXPECT_EQ(chat(R"({"model":"m\"1","messages":[]})", {"x-tovarlen-bypass: true"}), 200);
    EXPECT_EQ(chat(R"({"model":"m\"1","stream":true,"messages":[]})"), 200);
    EXPECT_EQ(chat(R"({"model":"gone","messages":[]})"), 502);

    // Each call above used a connection of its own; the worker that held the last one may not have
    // seen it close yet, so scrape until only the scraping connection is open.
    HttpReply scrape;
    std::map<std::string, double> samples;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        scrape = perform(HttpCall{"GET", proxy.url("/metrics"), {}, std::nullopt, GetParam()});
        ASSERT_EQ(scrape.status, 200);
        // Replaced on each pass, so the values checked later come from the last scrape alone. A
        // missing series would be read as 0 in the loop condition and scraped again.
        samples = parse_exposition(scrape.body);
    } while (samples["tovarlen_open_connections"] != 1 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(scrape.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    // The upstream route got two plain answers, one stream, the 429 and the 502: 3 + 1 + 1 = 5
    // requests, and 5 also in both histograms. Its tokens for m"1 are 5 + 5 + 7 = 17 in and 2 + 2
    // + 3 = 7 out; the bypassed request is kept apart under its own route. Series expected to be 0
    // must still be present, so they have to be exposed before their first event.
    const std::map<std::string, double> expected = {
        {R"(tovarlen_requests_total{endpoint="chat",route="remote",status_class="2xx"})", 3},
        {R"(tovarlen_requests_total{endpoint="chat",route="remote",status_class="4xx"})", 1},
        {R"(tovarlen_requests_total{endpoint="chat",route="remote",status_class="5xx"})", 1},
        {R"(tovarlen_requests_total{endpoint="chat",route="local",status_class="2xx"})", 1},
        {R"(tovarlen_requests_total{endpoint="chat",route="bypass",status_class="2xx"})", 1},
        {R"(tovarlen_requests_total{endpoint="chat",route="fallback",status_class="2xx"})", 0},
        {R"(tovarlen_input_tokens_total{endpoint="chat",model="m\"1",route="remote"})", 17},
        {R"(tovarlen_output_tokens_total{endpoint="chat",model="m\"1",route="remote"})", 7},
        {R"(tovarlen_input_tokens_total{endpoint="chat",model="local-model",route="local"})", 30},
        {R"(tovarlen_input_tokens_total{endpoint="chat",model="m\"1",route="bypass"})", 5},
        {R"(tovarlen_backend_errors_total{class="connect"})", 1},
        {R"(tovarlen_backend_errors_total{class="timeout"})", 0},
        {"tovarlen_stream_breaks_total", 0},
        {"tovarlen_requests_in_flight", 0},
        {"tovarlen_open_connections", 1},
        {R"(tovarlen_time_to_first_byte_seconds_count{route="remote"})", 5},
        {R"(tovarlen_request_duration_seconds_count{route="remote"})", 5},
        {R"(tovarlen_time_to_first_byte_seconds_bucket{route="local",le="+Inf"})", 1},
        {R"(tovarlen_request_duration_seconds_count{route="fallback"})", 0},
    };
    for (const auto& [series, value] : expected) {
        const auto found = samples.find(series);
        // An ASSERT, because the next line reads through the iterator.
        ASSERT_NE(found, samples.end()) << series << "\n" << scrape.body;
        EXPECT_EQ(found->second, value) << series;
    }
    // Buckets only grow toward +Inf, and +Inf holds every observation.
    for (const char* route : {"local", "remote", "bypass", "fallback"}) {
        // Starts over for each route, as the buckets of one histogram say nothing about another's.
        double previous = 0;
        for (double bound : {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0, 30.0, 60.0, 120.0}) {
            std::ostringstream series;
            // The stream writes a bound in its shortest form, 1.0 as "1" and 0.005 as "0.005". The
            // proxy has to write its le labels the same way, with route before le, or the lookup
            // fails.
            series << "tovarlen_request_duration_seconds_bucket{route=\"" << route << "\",le=\"" << bound << "\"}";
            ASSERT_TRUE(samples.contains(series.str())) << series.str();
            // A bucket also counts what the smaller ones hold, so equal neighbours are fine and a
            // drop is not. The route without requests passes with zeros throughout.
            EXPECT_GE(samples.at(series.str()), previous);
            previous = samples.at(series.str());
        }
    }
}

// Runs the whole traffic once per protocol; the lambda gives the runs readable names.
INSTANTIATE_TEST_SUITE_P(Protocols, Metrics, ::testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& info) { return info.param == Protocol::Http1 ? "Http1" : "Http2"; });

}  // namespace
}  // namespace tovarlen::e2e
