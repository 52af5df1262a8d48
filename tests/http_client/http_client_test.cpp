/*
 * Drives the HTTP client against loopback servers in the same process and checks both what reaches
 * the server and what the caller gets back. The usual shape is a LoopbackServer with a handler,
 * then a coroutine under run_with_client, which keeps the test thread busy until the coroutine is
 * done. Handlers therefore run on other threads, and what they share with the test sits behind a
 * mutex, an atomic, a semaphore or a promise. Such state is declared before the server so that it
 * is destroyed after it.
 */
#include "http_client/http_client.hpp"

#include "http_client/proxy_policy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <semaphore>
#include <thread>
#include <unistd.h>

#include "client_harness.hpp"
#include "http_client/proxy_policy.hpp"
#include "support/loopback_server.hpp"
#include "self_signed_tls.hpp"

// Freed body pieces would otherwise wait in the sanitizer's quarantine and count as resident memory.
extern "C" const char* __asan_default_options() {
    // The 16 MB cap stays well under the 64 MB of growth that the memory test further down allows.
    return "quarantine_size_mb=16";
}

namespace tovarlen::http_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::answer_each;
using testing::count_successes;
using testing::http_answer;
using testing::LoopbackServer;
using testing::post_and_read;
using testing::ReceivedRequest;
using testing::run_with_client;
using testing::ServerConnection;
using testing::settings_with_limit;
using testing::sleep_for;

// There is no Content-Length, so only a chunk of size zero ends the body normally. A handler that
// uses this head and closes without one has cut the answer short.
std::string chunked_head() {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
}

// The size goes out in hexadecimal: "data: tick\n\n" is 12 bytes and becomes "c\r\n", the data,
// then "\r\n". Empty data would give "0\r\n\r\n", which is the end of the body, so pieces must not
// be empty.
std::string chunk_frame(std::string_view data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
}

// The second number in statm is the resident set in pages, hence the multiplication by the page
// size. It covers the whole process, server threads included. If the file cannot be read, the
// result is 0.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t total_pages = 0;
    std::size_t resident_pages = 0;
    statm >> total_pages >> resident_pages;
    return resident_pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// --- whole answers ---

struct WholeCase {
    // Becomes the suffix of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    std::size_t padding;
    bool with_authorization;
};

class WholeAnswer : public ::testing::TestWithParam<WholeCase> {};

TEST_P(WholeAnswer, ArrivesWithItsHeadersInOrderAfterTheRequestWentOutAsGiven) {
    const WholeCase& c = GetParam();
    std::mutex mutex;
    std::optional<ReceivedRequest> seen;
    // Names repeat, once in a different case, so the comparison below catches a client that merges
    // duplicates, sorts the headers or changes their spelling.
    const Headers answer_headers{
        {"X-Request-Id", "first"}, {"Set-Cookie", "1"}, {"x-request-id", "second"}, {"Set-Cookie", "2"}};
    LoopbackServer server(answer_each([&](const ReceivedRequest& request) {
        const std::lock_guard lock(mutex);
        seen = request;
        return http_answer(201, answer_headers, "answer to " + std::to_string(request.body.size()));
    }));
    // The wrapping adds 10 bytes to the padding, so 16 gives a body of 26 bytes and the answer
    // "answer to 26". The answer thus proves how much the server received.
    const std::string body = "{\"pad\":\"" + std::string(c.padding, 'x') + "\"}";
    Headers headers;
    if (c.with_authorization) {
        headers.push_back({"authorization", "Bearer key"});
    }

    // The coroutine reaches its captures through the lambda object. run_with_client holds that
    // object in its own parameter until it returns, so the captures stay valid across suspensions.
    run_with_client<void>(settings_with_limit(10s), [&](HttpClient& client) -> asio::awaitable<void> {
        auto response = co_await client.post(server.url("/v1/chat/completions"), body, headers);
        if (!response) {
            ADD_FAILURE() << response.error().debug();
            co_return;
        }
        EXPECT_EQ(response->status(), 201);
        Headers received;
        for (const Header& header : response->headers()) {
            // Content-Length is not among the headers given to the answer, so it is taken out
            // before the lists are compared.
            if (header.name != "Content-Length") {
                received.push_back(header);
            }
        }
        EXPECT_EQ(received, answer_headers);
        // Lookup ignores case and gives the first of the two values.
        EXPECT_EQ(response->header("X-REQUEST-ID"), "first");
        const auto whole = co_await response->read_all(1 << 30);
        EXPECT_TRUE(whole && *whole == "answer to " + std::to_string(body.size()));
    });

    const std::lock_guard lock(mutex);
    // ASSERT rather than EXPECT, because the lines below dereference the optional.
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "POST");
    EXPECT_EQ(seen->target, "/v1/chat/completions");
    EXPECT_EQ(seen->body, body);
    // The test passes no content type, so the client has to add it by itself.
    EXPECT_EQ(seen->header("content-type"), "application/json");
    // Left to itself, curl adds "Expect: 100-continue" to large HTTP/1.1 posts and holds the body
    // back for a reply. The two-mebibyte case is the one that would show it.
    EXPECT_FALSE(seen->header("expect"));
    // Without a key the header must be absent altogether, not present with an empty value.
    EXPECT_EQ(seen->header("authorization"), c.with_authorization ? std::optional<std::string>("Bearer key") : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Cases, WholeAnswer,
                         ::testing::Values(WholeCase{"small_without_authorization", 16, false},
                                           WholeCase{"two_mebibytes_with_authorization", 2 << 20, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WholeAnswer, HeaderValueWithLineBreakIsRefusedAndNothingIsSent) {
    LoopbackServer server(answer_each([](const ReceivedRequest&) { return http_answer(200, {}, ""); }));
    run_with_client<void>(settings_with_limit(5s), [&](HttpClient& client) -> asio::awaitable<void> {
        // Written out as it stands, this value would end its own line and start a second header,
        // x-injected.
        auto response =
            co_await client.post(server.url("/v1"), "{}", {{"authorization", "Bearer k\r\nx-injected: 1"}});
        EXPECT_FALSE(response);
        if (!response) {
            EXPECT_EQ(response.error().kind(), HttpError::Kind::Builder);
        }
    });
    // Counting connections is stricter than counting requests: the refusal has to come before the
    // client even connects.
    EXPECT_EQ(server.connections_accepted(), 0);
}

// What was decided is what goes out: the client never resolves dot segments into another path.
TEST(WholeAnswer, DotSegmentsGoOutAsGiven) {
    std::mutex mutex;
    std::vector<std::string> targets;
    LoopbackServer server(answer_each([&](const ReceivedRequest& request) {
        const std::lock_guard lock(mutex);
        targets.push_back(request.target);
        return http_answer(200, {}, "");
    }));
    // By default curl would squash the first target to "/outside". The second adds a single dot,
    // percent-encoded dots and dots inside the query, which must also go out byte for byte.
    const std::vector<std::string> sent = {"/v1/responses/../../outside", "/v1/./a/%2e%2e/b?x=../y"};
    run_with_client<void>(settings_with_limit(5s), [&](HttpClient& client) -> asio::awaitable<void> {
        for (const std::string& target : sent) {
            const auto answer = co_await post_and_read(client, server.url(target));
            EXPECT_TRUE(answer) << target;
        }
    });
    const std::lock_guard lock(mutex);
    EXPECT_EQ(targets, sent);
}

// Each body carries its own number and the server echoes it, so an answer handed to the wrong
// request counts as a failure even though it arrived. All 64 coroutines share the single thread
// that runs the io_context.
TEST(WholeAnswer, SixtyFourConcurrentRequestsAllComplete) {
    LoopbackServer server(answer_each([](const ReceivedRequest& request) { return http_answer(200, {}, request.body); }));
    const int successes = run_with_client<int>(settings_with_limit(20s), [&](HttpClient& client) {
        return count_successes(64, [&](int i) -> asio::awaitable<bool> {
            const std::string body = "{\"n\":" + std::to_string(i) + "}";
            const auto answer = co_await post_and_read(client, server.url("/v1"), body);
            co_return answer && *answer == body;
        });
    });
    EXPECT_EQ(successes, 64);
}

// --- streamed answers ---

TEST(StreamedAnswer, EachPieceIsSeenBeforeTheServerSendsTheNext) {
    constexpr int kPieces = 5;
    // This is the handshake between the two sides: the client releases it once per piece it has
    // read, and the server takes it before writing the next. A client that buffers pieces leaves
    // the server waiting until its 5 seconds run out.
    std::counting_semaphore<kPieces> seen_by_client(0);
    const auto piece = [](int i) { return "data: {\"n\":" + std::to_string(i) + "}\n\n"; };
    LoopbackServer server([&](ServerConnection& connection) {
        if (!connection.read_request() || !connection.write(chunked_head())) {
            return;
        }
        for (int i = 0; i < kPieces; ++i) {
            // A client that held the piece back never acknowledges it, and its read fails below.
            if (!connection.write(chunk_frame(piece(i))) || !seen_by_client.try_acquire_for(5s)) {
                return;
            }
        }
        // The zero-size chunk ends the body. Staying until the client closes means the end is
        // recognised from that chunk and not from a closed connection.
        connection.write("0\r\n\r\n");
        connection.wait_peer_closed(5s);
    });

    run_with_client<void>(settings_with_limit(20s), [&](HttpClient& client) -> asio::awaitable<void> {
        auto response = co_await client.post(server.url("/v1/chat/completions"), "{}", {});
        if (!response) {
            ADD_FAILURE() << response.error().debug();
            co_return;
        }
        EXPECT_EQ(response->header("content-type"), "text/event-stream");
        for (int i = 0; i < kPieces; ++i) {
            auto chunk = co_await response->next_chunk();
            // There are two layers: the outer one is empty on an error, the inner one at the
            // normal end of the body. Both must be checked before the piece is read with a double
            // dereference.
            if (!chunk || !*chunk) {
                ADD_FAILURE() << "piece " << i << ": " << (chunk ? "early end" : chunk.error().debug());
                co_return;
            }
            EXPECT_EQ(**chunk, piece(i));
            seen_by_client.release();
        }
        const auto end = co_await response->next_chunk();
        EXPECT_TRUE(end && !end->has_value());
    });
}

TEST(StreamedAnswer, SlowReaderOfAFastLargeStreamKeepsMemoryFlat) {
    // 100 MiB in pieces of 64 KiB makes 1600 writes with no remainder, so the loop sends exactly
    // the announced Content-Length.
    constexpr std::size_t kTotal = std::size_t{100} << 20;
    constexpr std::size_t kPiece = std::size_t{64} << 10;
    LoopbackServer server([&](ServerConnection& connection) {
        if (!connection.read_request()) {
            return;
        }
        const std::string piece(kPiece, 'x');
        connection.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n");
        // A failed write also ends the loop, so the handler does not go on once the client is
        // gone.
        for (std::size_t sent = 0; sent < kTotal && connection.write(piece); sent += kPiece) {
        }
    });
    // Taken with the server up but before the client exists, so whatever the client allocates
    // counts as growth.
    const std::size_t baseline = resident_bytes();
    std::size_t peak = baseline;
    std::size_t received = 0;

    run_with_client<void>(settings_with_limit(60s), [&](HttpClient& client) -> asio::awaitable<void> {
        auto response = co_await client.post(server.url("/v1"), "{}", {});
        if (!response) {
            ADD_FAILURE() << response.error().debug();
            co_return;
        }
        // Meanwhile the server writes as fast as it can.
        co_await sleep_for(500ms);
        for (int count = 0;; ++count) {
            auto chunk = co_await response->next_chunk();
            if (!chunk || !*chunk) {
                // The message after << is evaluated only when the check fails, so error() is not
                // called at a normal end.
                EXPECT_TRUE(chunk) << chunk.error().debug();
                break;
            }
            received += (*chunk)->size();
            // The first sample comes at count 0, right after the half-second pause, when a client
            // without back-pressure would hold the most. The short sleep after every 64 chunks
            // keeps the reader slower than the server.
            if (count % 64 == 0) {
                peak = std::max(peak, resident_bytes());
                co_await sleep_for(1ms);
            }
        }
    });

    // Flat memory must not be bought with lost bytes. The subtraction below cannot wrap, because
    // peak starts at baseline and only grows.
    EXPECT_EQ(received, kTotal);
    // Without the pause the whole 100 MB piles up; 64 MB leaves room for the sanitizer allocator.
    EXPECT_LT(peak - baseline, std::size_t{64} << 20) << "of a stream of " << kTotal;
}

TEST(StreamedAnswer, DroppingTheResponseClosesTheConnectionPromptly) {
    // False means both "no verdict yet" and "not closed in time", so first_done tells them apart.
    // The handler stores the verdict first and the flag second; whoever sees the flag set can rely
    // on the verdict.
    std::atomic<bool> closed_promptly{false};
    std::atomic<bool> first_done{false};
    std::atomic<int> connection_number{0};
    LoopbackServer server([&](ServerConnection& connection) {
        // The old value is tested, so the first connection sees 0 and goes on to stream, while
        // later ones get a plain answer.
        if (connection_number++ > 0) {
            answer_each([](const ReceivedRequest&) { return http_answer(200, {}, "ok"); })(connection);
            return;
        }
        if (!connection.read_request() || !connection.write(chunked_head())) {
            return;
        }
        // Four pieces are written and the client reads one, so the body is unfinished when the
        // response is dropped.
        for (int i = 0; i < 4; ++i) {
            connection.write(chunk_frame("data: tick\n\n"));
        }
        closed_promptly = connection.wait_peer_closed(2s);
        first_done = true;
    });

    run_with_client<void>(settings_with_limit(20s), [&](HttpClient& client) -> asio::awaitable<void> {
        {
            // The inner block exists to end this object's life: its destruction at the closing
            // brace is the drop under test, and it has to happen before the next request is sent.
            auto response = co_await client.post(server.url("/v1"), "{}", {});
            if (!response) {
                ADD_FAILURE() << response.error().debug();
                co_return;
            }
            const auto chunk = co_await response->next_chunk();
            EXPECT_TRUE(chunk && chunk->has_value());
        }
        // The pool must not hand the abandoned connection out again.
        const auto next = co_await post_and_read(client, server.url("/v1"));
        EXPECT_TRUE(next && *next == "ok");
    });
    // The first connection's thread sees the close on its own time: wait for its verdict.
    for (const auto deadline = std::chrono::steady_clock::now() + 5s;
         !first_done && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(closed_promptly);
    // One connection for the abandoned stream and a new one for the request after it; a count of 1
    // would mean the old one was reused.
    EXPECT_EQ(server.connections_accepted(), 2);
}

TEST(StreamedAnswer, AReaderThatStopsWaitingGetsAnErrorAndTheTransferEnds) {
    std::atomic<bool> closed{false};
    LoopbackServer server([&](ServerConnection& connection) {
        // Only the head is sent, so the client's wait for a first piece cannot be satisfied and
        // the timer has to win.
        if (connection.read_request() && connection.write(chunked_head())) {
            closed = connection.wait_peer_closed(5s);
        }
    });
    run_with_client<void>(settings_with_limit(20s), [&](HttpClient& client) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto response = co_await client.post(server.url("/v1"), "{}", {});
        if (!response) {
            ADD_FAILURE() << response.error().debug();
            co_return;
        }
        // The operator finishes with whichever side completes first and cancels the other. Index 1
        // is the sleep, so the pending next_chunk is the one that gets cancelled.
        const auto winner = co_await (response->next_chunk() || sleep_for(200ms));
        EXPECT_EQ(winner.index(), 1u);
        // Dropping the response ends the transfer on the client's thread; keep the loop running
        // until the server has seen the close.
        { auto dropped = std::move(*response); }
        // At most 100 rounds of 50 ms, about the 5 seconds the server itself waits for the close.
        for (int i = 0; i < 100 && !closed; ++i) {
            co_await sleep_for(50ms);
        }
    });
    EXPECT_TRUE(closed);
}

// --- failures ---

TEST(FailedRequest, RefusedConnectionIsAConnectErrorCarryingTheSystemError) {
    const std::string url = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/v1/chat/completions";
    run_with_client<void>(settings_with_limit(5s), [&](HttpClient& client) -> asio::awaitable<void> {
        const auto response = co_await client.post(url, "{}", {});
        if (response) {
            ADD_FAILURE() << "connected to a closed port";
            co_return;
        }
        const HttpError& error = response.error();
        EXPECT_TRUE(error.is_connect()) << error.debug();
        EXPECT_EQ(error.display(), "error sending request for url (" + url + ")");
        // Two causes are expected: curl's own text in front and the system error at the back. The
        // number 111 is ECONNREFUSED as Linux counts it.
        EXPECT_EQ(error.causes().size(), 2u) << error.debug();
        EXPECT_TRUE(error.causes().front().starts_with("Couldn't connect to server")) << error.debug();
        EXPECT_EQ(error.causes().back(), "Connection refused (os error 111)");
    });
}

TEST(FailedRequest, ServerThatNeverAnswersTimesOutAtTheLimit) {
    // The request is read but left unanswered for up to 10 seconds, so an end before then has to
    // come from the client's limit. The wait stops as soon as the client hangs up.
    LoopbackServer server([](ServerConnection& connection) {
        if (connection.read_request()) {
            connection.wait_peer_closed(10s);
        }
    });
    const auto started = std::chrono::steady_clock::now();
    run_with_client<void>(settings_with_limit(1s), [&](HttpClient& client) -> asio::awaitable<void> {
        const auto response = co_await client.post(server.url("/v1"), "{}", {});
        EXPECT_FALSE(response);
        if (!response) {
            EXPECT_TRUE(response.error().is_timeout()) << response.error().debug();
        }
    });
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // The lower bound leaves 100 ms of slack below the 1 s limit; the upper one is loose for slow
    // machines yet half of the server's 10 s.
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 5s);
}

// Under a silence limit an answer may take as long as it keeps arriving: the limit bounds the wait
// for the head and every wait for more of the body, whole reads and piece by piece alike.
TEST(SilenceLimit, BoundsEachWaitNotTheWholeAnswer) {
    struct Case {
        const char* what;
        std::chrono::milliseconds head_delay;
        std::chrono::milliseconds gap;  // between the body's five pieces
        bool whole;
        bool times_out;
    };
    // The limit is 1 s in all rows. Five gaps of 300 ms make 1500 ms, longer than the limit as a
    // whole although no single wait comes near it, so those rows must succeed. The other rows have
    // one silence of 1500 ms and must fail.
    const Case cases[] = {
        {"slow pieces, read whole", 0ms, 300ms, true, false},
        {"slow pieces, read piece by piece", 0ms, 300ms, false, false},
        {"silent head", 1500ms, 0ms, true, true},
        {"silent body, read whole", 0ms, 1500ms, true, true},
        {"silent body, read piece by piece", 0ms, 1500ms, false, true},
    };
    for (const Case& c : cases) {
        LoopbackServer server([&](ServerConnection& connection) {
            if (!connection.read_request()) {
                return;
            }
            // Waiting for the client to hang up instead of sleeping lets a cut test end at once.
            if (connection.wait_peer_closed(c.head_delay) ||
                !connection.write("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n")) {
                return;
            }
            // The gap comes before each piece, the first included. With a gap of 1500 ms the head
            // arrives at once and the limit strikes while the client waits for the first byte.
            for (int i = 0; i < 5; ++i) {
                if (connection.wait_peer_closed(c.gap) || !connection.write("x")) {
                    return;
                }
            }
        });
        const auto started = std::chrono::steady_clock::now();
        using Outcome = std::optional<Expected<std::string, HttpError>>;  // co_spawn needs a default
        const Outcome result = run_with_client<Outcome>(
            settings_with_limit(1s), [&](HttpClient& client) -> asio::awaitable<Outcome> {
                // The same 1 s setting is used as elsewhere; this argument alone makes it bound
                // each wait instead of the whole exchange.
                auto response = co_await client.post(server.url("/v1"), "{}", {}, TimeLimit::Silence);
                if (!response) {
                    co_return Unexpected{response.error()};
                }
                if (c.whole) {
                    co_return co_await response->read_all(1 << 30);
                }
                std::string body;
                for (;;) {
                    auto piece = co_await response->next_chunk();
                    if (!piece) {
                        co_return Unexpected{piece.error()};
                    }
                    if (!*piece) {
                        co_return body;
                    }
                    body += **piece;
                }
            });
        // Dereferencing is valid because each way out of the coroutine returns either a body or an
        // error, so the optional is filled.
        const Expected<std::string, HttpError>& outcome = *result;
        const auto elapsed = std::chrono::steady_clock::now() - started;
        if (c.times_out) {
            ASSERT_FALSE(outcome.has_value()) << c.what;
            EXPECT_TRUE(outcome.error().is_timeout()) << c.what << ": " << outcome.error().debug();
            EXPECT_GE(elapsed, 900ms) << c.what;
            // 1400 ms is below the server's 1500 ms silence, so a pass shows that the limit ended
            // the wait and not the arrival of data.
            EXPECT_LT(elapsed, 1400ms) << c.what;
        } else {
            ASSERT_TRUE(outcome.has_value()) << c.what << ": " << outcome.error().debug();
            EXPECT_EQ(*outcome, "xxxxx") << c.what;
            // Proves that the answer really outlasted the 1 s limit, without which the success
            // would say nothing.
            EXPECT_GE(elapsed, 1400ms) << c.what;
        }
    }
}

TEST(FailedRequest, SelfSignedCertificateIsRefusedAsAConnectError) {
    const testing::SelfSignedTls tls;
    std::promise<std::string> server_saw;
    // The promise can be fulfilled only once; a second connection would make set_value throw. The
    // test therefore counts on a single attempt by the client.
    LoopbackServer server([&](ServerConnection& connection) { server_saw.set_value(tls.accept(connection)); });
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/v1/chat/completions";
    run_with_client<void>(settings_with_limit(10s), [&](HttpClient& client) -> asio::awaitable<void> {
        const auto response = co_await client.post(url, "{}", {});
        if (response) {
            ADD_FAILURE() << "a self-signed certificate was accepted";
            co_return;
        }
        EXPECT_TRUE(response.error().is_connect()) << response.error().debug();
        EXPECT_NE(response.error().causes().front().find("self-signed certificate"), std::string::npos)
            << response.error().debug();
    });
    // The server got as far as the client's refusal: the handshake itself worked. (It may still be
    // reading the client's alert when the client has given up.)
    std::future<std::string> outcome = server_saw.get_future();
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    const std::string saw = outcome.get();
    // A TLS alert is how one side tells the other that it rejects the handshake, so its mention in
    // the server's text shows a deliberate refusal and not a lost connection.
    EXPECT_NE(saw.find("alert"), std::string::npos) << saw;
}

struct BreakCase {
    const char* name;
    bool reset;
};

class BrokenBody : public ::testing::TestWithParam<BreakCase> {};

TEST_P(BrokenBody, IsABodyErrorAfterTheBytesBeforeItWereDelivered) {
    // 100 bytes out of the 1000 announced, so the body ends 900 bytes short whichever way the
    // connection goes down.
    const std::string sent(100, 'b');
    std::binary_semaphore delivered(0);
    LoopbackServer server([&](ServerConnection& connection) {
        if (!connection.read_request() ||
            !connection.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + sent)) {
            return;
        }
        // A reset discards what the client has not read yet, so it waits for the client.
        static_cast<void>(delivered.try_acquire_for(5s));
        // In the other case the handler simply returns, which closes the connection early without
        // a reset.
        if (GetParam().reset) {
            connection.reset();
        }
    });

    run_with_client<void>(settings_with_limit(10s), [&](HttpClient& client) -> asio::awaitable<void> {
        auto response = co_await client.post(server.url("/v1"), "{}", {});
        if (!response) {
            ADD_FAILURE() << response.error().debug();
            co_return;
        }
        std::string received;
        for (;;) {
            auto chunk = co_await response->next_chunk();
            if (!chunk) {
                EXPECT_TRUE(chunk.error().is_body()) << chunk.error().debug();
                EXPECT_EQ(chunk.error().display(), "error reading a body from connection");
                break;
            }
            if (!chunk->has_value()) {
                ADD_FAILURE() << "a body cut short ended normally";
                break;
            }
            received += **chunk;
            // The client may split the bytes into chunks as it likes, so the total, not the number
            // of chunks, tells when the server may go ahead.
            if (received.size() == sent.size()) {
                delivered.release();
            }
        }
        EXPECT_EQ(received, sent);
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenBody,
                         ::testing::Values(BreakCase{"reset", true}, BreakCase{"closed_early", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- connections ---

TEST(ConnectionPool, SequentialRequestsReuseOneConnection) {
    // Echoing the body lets the client check that each answer on the shared connection belongs to
    // its own request.
    LoopbackServer server(answer_each([](const ReceivedRequest& request) { return http_answer(200, {}, request.body); }));
    const int matching = run_with_client<int>(settings_with_limit(20s), [&](HttpClient& client) -> asio::awaitable<int> {
        int matching = 0;
        for (int i = 0; i < 100; ++i) {
            const std::string body = "{\"n\":" + std::to_string(i) + "}";
            // The answer is read to its end before the next request starts, which is what frees
            // the connection for reuse.
            const auto answer = co_await post_and_read(client, server.url("/v1"), body);
            matching += answer && *answer == body ? 1 : 0;
        }
        co_return matching;
    });
    EXPECT_EQ(matching, 100);
    EXPECT_EQ(server.connections_accepted(), 1);
}

// A body sent in pieces (a model spliced in) goes out whole again when curl sends it anew on a fresh
// connection after the reused one died unanswered.
TEST(ConnectionPool, ASplicedBodyGoesOutWholeAgainAfterTheReusedConnectionDied) {
    std::atomic<int> connections = 0;
    LoopbackServer server([&](ServerConnection& connection) {
        // Fixed once per connection, outside the loop, because one connection serves several
        // requests.
        const bool first = connections++ == 0;
        while (auto request = connection.read_request()) {
            // The first connection answers the plain "{}" and so becomes reusable, then closes on
            // the spliced body. The second connection echoes what it gets, which reveals whether
            // the resent body is complete.
            if (first && request->body != "{}") {
                return;  // closed without an answer
            }
            connection.write(http_answer(200, {}, request->body));
        }
    });
    // The range is half-open: the opening quote of "alias" is at offset 9 and the comma after it
    // at 16, so both quotes are replaced along with the word and the new text brings its own.
    const RequestBody spliced = RequestBody(R"({"model":"alias","n":1})").with_replaced(9, 16, R"("m1")");
    run_with_client<void>(settings_with_limit(10s), [&](HttpClient& client) -> asio::awaitable<void> {
        const auto first = co_await post_and_read(client, server.url("/v1"));
        EXPECT_TRUE(first && *first == "{}");
        auto response = co_await client.post(server.url("/v1"), spliced, {});
        EXPECT_TRUE(response);
        if (response) {
            const auto answer = co_await response->read_all(1 << 20);
            EXPECT_TRUE(answer);
            EXPECT_EQ(answer ? *answer : "", R"({"model":"m1","n":1})");
        }
    });
    EXPECT_EQ(server.connections_accepted(), 2);
}

struct IdleCase {
    const char* name;
    std::optional<std::chrono::seconds> idle_limit;
    // Connections the server should have accepted after both requests: 2 if the idle one was given
    // up, 1 if it was reused.
    int connections;
};

class IdleConnection : public ::testing::TestWithParam<IdleCase> {};

TEST_P(IdleConnection, IsReusedOnlyWithinTheIdleLimit) {
    LoopbackServer server(answer_each([](const ReceivedRequest&) { return http_answer(200, {}, "ok"); }));
    ClientSettings settings = settings_with_limit(10s);
    settings.pool_idle_timeout = GetParam().idle_limit;
    run_with_client<void>(settings, [&](HttpClient& client) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await post_and_read(client, server.url("/v1")));
        // The pool counts idle time in whole seconds.
        co_await sleep_for(2500ms);
        EXPECT_TRUE(co_await post_and_read(client, server.url("/v1")));
    });
    // The pause of 2.5 s exceeds the 1 s limit by more than a second, so counting in whole seconds
    // cannot blur the result.
    EXPECT_EQ(server.connections_accepted(), GetParam().connections);
}

INSTANTIATE_TEST_SUITE_P(Cases, IdleConnection,
                         ::testing::Values(IdleCase{"past_a_one_second_limit", std::chrono::seconds(1), 2},
                                           IdleCase{"without_a_limit_of_its_own", std::nullopt, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- redirects ---

// A redirect is the back end's answer: it reaches the caller as it came, and its target sees nothing.
TEST(Redirect, IsRelayedNotFollowed) {
    // The server is rebuilt for each status, so both counters start from zero.
    for (const int status : {301, 302, 303, 307, 308}) {
        std::atomic<int> to_start{0};
        std::atomic<int> to_target{0};
        LoopbackServer server(answer_each([&](const ReceivedRequest& request) {
            if (request.target == "/start") {
                ++to_start;
                return http_answer(status, {{"Location", "/target"}}, "moved");
            }
            ++to_target;
            return http_answer(200, {}, "target");
        }));
        run_with_client<void>(settings_with_limit(10s), [&](HttpClient& client) -> asio::awaitable<void> {
            // A key goes along because a followed redirect could carry it to the target; the
            // target's count of 0 shows that it did not.
            auto response = co_await client.post(server.url("/start"), "{}", {{"x-api-key", "k"}});
            if (!response) {
                ADD_FAILURE() << status << ": " << response.error().debug();
                co_return;
            }
            EXPECT_EQ(response->status(), status);
            EXPECT_EQ(response->header("location"), "/target") << status;
            const auto body = co_await response->read_all();
            EXPECT_TRUE(body && *body == "moved") << status;
        });
        EXPECT_EQ(to_start.load(), 1) << status;
        EXPECT_EQ(to_target.load(), 0) << status;
    }
}

// --- proxies from the environment ---

struct ProxyCase {
    const char* name;
    const char* proxy_variable;
    const char* no_proxy;     // set when not null
    const char* host;         // of the back end's URL; "{}" stands for the loopback origin's port
    bool through_proxy;
};

class ProxyVariables : public ::testing::TestWithParam<ProxyCase> {
protected:
    // Both spellings are cleared before and after each case, so neither the machine's own settings
    // nor an earlier case can steer the next.
    static constexpr const char* kVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                                 "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        for (const char* name : kVariables) {
            ::unsetenv(name);
        }
    }
};

// Other hosts keep the environment's proxy rules as curl reads them; a loopback back end is reached
// directly whatever they say.
TEST_P(ProxyVariables, AreHonouredForOtherHostsOnly) {
    const ProxyCase& c = GetParam();
    std::mutex mutex;
    std::vector<std::string> proxy_targets;
    // The two servers answer with different words, so the body alone tells the client which of
    // them it reached.
    LoopbackServer origin(answer_each([](const ReceivedRequest&) { return http_answer(200, {}, "origin"); }));
    LoopbackServer proxy(answer_each([&](const ReceivedRequest& request) {
        const std::lock_guard lock(mutex);
        proxy_targets.push_back(request.target);
        return http_answer(200, {}, "proxy");
    }));
    // Set before the client's threads start: the environment is not thread-safe.
    ::setenv(c.proxy_variable, proxy.url("").c_str(), 1);
    if (c.no_proxy != nullptr) {
        ::setenv("no_proxy", c.no_proxy, 1);
    }
    std::string host = c.host;
    // The origin's port is known only once the server runs, so the two characters of the
    // placeholder are replaced here. A host without it is used as written.
    if (const auto port = host.find("{}"); port != std::string::npos) {
        host.replace(port, 2, std::to_string(origin.port()));
    }
    const bool loopback = host.find(std::to_string(origin.port())) != std::string::npos;
    const std::string url = "http://" + host + "/v1/chat/completions";
    run_with_client<void>(settings_with_limit(10s), [&](HttpClient& client) -> asio::awaitable<void> {
        const auto answer = co_await post_and_read(client, url);
        if (c.through_proxy) {
            EXPECT_TRUE(answer && *answer == "proxy") << url;
        } else if (loopback) {
            EXPECT_TRUE(answer && *answer == "origin") << url;
        } else {
            // The .invalid domain is reserved and does not resolve, so without a proxy the request
            // has nowhere to go.
            EXPECT_FALSE(answer.has_value()) << "an unknown name without the proxy cannot be reached: " << url;
        }
    });
    const std::lock_guard lock(mutex);
    // For plain http a client sends the proxy the absolute URL as the request target, which is why
    // the whole URL is expected and not just its path.
    EXPECT_EQ(proxy_targets, c.through_proxy ? std::vector<std::string>{url} : std::vector<std::string>{}) << url;
    EXPECT_EQ(origin.connections_accepted(), loopback ? 1 : 0) << url;
}

// What of the proxy variables must never be logged: the user information, as written and decoded.
TEST(ProxyCredentials, AreTakenFromEveryVariableWithOrWithoutAScheme) {
    // Covers a value without a scheme, one with percent-encoding, one without user information and
    // one with a name but no password.
    const std::pair<const char*, const char*> variables[] = {
        {"http_proxy", "agent:pw5!@proxy.example:3128"}, {"https_proxy", "http://a%40b:c@proxy.example"},
        {"all_proxy", "socks5://proxy.example:1080"},    {"HTTP_PROXY", "tok@proxy.example"}};
    for (const auto& [name, value] : variables) {
        ::setenv(name, value, 1);
    }
    // The variables are read while set and removed before the check. This test does not use the
    // ProxyVariables fixture, so it has to clean up after itself.
    const std::vector<std::string> credentials = proxy_credentials_from_environment();
    for (const auto& [name, value] : variables) {
        ::unsetenv(name);
    }
    // "a%40b:c" appears twice, as written and decoded to "a@b:c". "agent:pw5!" decodes to itself
    // and is listed once, and the socks5 value adds nothing.
    EXPECT_EQ(credentials, (std::vector<std::string>{"agent:pw5!", "a%40b:c", "a@b:c", "tok"}));
}

// curl reads http_proxy in lower case only, so the HTTP_PROXY row expects no proxy. The last row
// is the IPv4 loopback address written in IPv6 form, which must count as loopback too.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyVariables,
    ::testing::Values(ProxyCase{"http_proxy_used", "http_proxy", nullptr, "backend.invalid:8000", true},
                      ProxyCase{"all_proxy_used", "all_proxy", nullptr, "backend.invalid:8000", true},
                      ProxyCase{"no_proxy_respected", "http_proxy", "backend.invalid", "backend.invalid:8000", false},
                      ProxyCase{"upper_case_HTTP_PROXY_ignored", "HTTP_PROXY", nullptr, "backend.invalid:8000", false},
                      ProxyCase{"loopback_address_direct", "http_proxy", nullptr, "127.0.0.1:{}", false},
                      ProxyCase{"loopback_name_direct", "all_proxy", nullptr, "localhost:{}", false},
                      ProxyCase{"mapped_loopback_direct", "http_proxy", nullptr, "[::ffff:127.0.0.1]:{}", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovarlen::http_client
