// Requests per second through the Asio-driven client and through a blocking curl_easy_perform loop,
// against one loopback server in the same process: small whole answers, and 10 MB streamed in 4 KB
// pieces, on one connection and with 64 requests at once.
#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <curl/curl.h>

#include "http_client/client_harness.hpp"
#include "http_client/http_client.hpp"
#include "support/loopback_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace tovarlen::http_client;
using namespace std::chrono_literals;

// run_client divides this among its workers, so it has to be a multiple of each concurrency
// registered below: 64 / 1 and 64 / 64.
constexpr int kSmallPerIteration = 64;
// 10,485,760 bytes, which is 2560 pieces of 4096. It has to stay a multiple of the piece, or serve
// would send more than the readers expect.
constexpr std::size_t kStreamBytes = std::size_t{10} << 20;
constexpr std::size_t kStreamPiece = std::size_t{4} << 10;
constexpr const char* kSmallAnswer = R"({"id":"c1","object":"chat.completion","choices":[]})";

// Answers one connection's requests in turn until no request can be read or a write fails. A
// target other than /small gets the stream.
void serve(testing::ServerConnection& connection) {
    const std::string small = testing::http_answer(200, {{"Content-Type", "application/json"}}, kSmallAnswer);
    // One HTTP chunk: its length in hex, the data, a line end. 1000 in hex is 4096, so it has to
    // change along with kStreamPiece.
    const std::string piece = "1000\r\n" + std::string(kStreamPiece, 'x') + "\r\n";
    while (auto request = connection.read_request()) {
        if (request->target == "/small") {
            if (!connection.write(small)) {
                return;
            }
            continue;
        }
        if (!connection.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) {
            return;
        }
        for (std::size_t sent = 0; sent < kStreamBytes; sent += kStreamPiece) {
            if (!connection.write(piece)) {
                return;
            }
        }
        // The empty chunk ends the body, so the same connection can carry the next request.
        connection.write("0\r\n\r\n");
    }
}

// One server, one client and one io_context thread for the whole run.
struct Rig {
    testing::LoopbackServer server{serve};
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    HttpClient client = std::move(*HttpClient::create(io, testing::settings_with_limit(120s)));
    // Declared last because members are initialised in order: the thread runs io at once, and work
    // must already be there to keep run() from returning while there is nothing to do.
    std::thread runner{[this] { io.run(); }};

    ~Rig() {
        // The thread has to be joined before the members go: it still uses io, and destroying a
        // joinable std::thread terminates the process. stop() makes run() return even if handlers
        // are pending.
        work.reset();
        io.stop();
        runner.join();
    }
};

Rig& rig() {
    static Rig instance;
    return instance;
}

// Only the length of the answer is compared, not its text.
asio::awaitable<bool> fetch_small(HttpClient& client) {
    const auto answer = co_await testing::post_and_read(client, rig().server.url("/small"), "{\"q\":1}");
    co_return answer && answer->size() == std::string_view(kSmallAnswer).size();
}

asio::awaitable<bool> fetch_stream(HttpClient& client) {
    auto response = co_await client.post(rig().server.url("/stream"), "{\"q\":1}", {});
    if (!response) {
        co_return false;
    }
    std::size_t received = 0;
    for (;;) {
        // Two layers: no outer value means the read failed, an empty inner one means the stream
        // ended. An end at any other total than kStreamBytes counts as a failure.
        auto chunk = co_await response->next_chunk();
        if (!chunk) {
            co_return false;
        }
        if (!chunk->has_value()) {
            co_return received == kStreamBytes;
        }
        received += (*chunk)->size();
    }
}

// `workers` coroutines share `total` requests; all must succeed.
void run_client(benchmark::State& state, int total, std::function<asio::awaitable<bool>(HttpClient&)> fetch) {
    const int workers = static_cast<int>(state.range(0));
    // One worker's share, sent one request after another: with a total of 64, one worker sends 64
    // in a row and 64 workers send one each. Capturing by reference holds because done.get() below
    // waits for the batches.
    const auto batch = [&](int) -> asio::awaitable<bool> {
        bool ok = true;
        for (int i = 0; i < total / workers; ++i) {
            // The await stands on the left so that it runs even after a failure; the other way
            // round, && would skip the remaining requests.
            ok = co_await fetch(rig().client) && ok;
        }
        co_return ok;
    };
    for (auto _ : state) {
        // The coroutines run on the rig's thread while this one blocks on the future. The result
        // has to equal the number of workers, as a batch succeeds only if all its requests did.
        auto done = asio::co_spawn(rig().io, testing::count_successes(workers, batch), asio::use_future);
        if (done.get() != workers) {
            state.SkipWithError("a request failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * total);
}

// Counts the bytes and drops them. libcurl takes a return value other than the size it offered as
// a write error and ends the transfer.
std::size_t discard(char*, std::size_t size, std::size_t count, void* received) {
    *static_cast<std::size_t*>(received) += size * count;
    return size * count;
}

// One handle serves all the requests, which lets libcurl reuse the connection.
void run_easy(benchmark::State& state, int total, const std::string& url, std::size_t expected) {
    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // A header name with nothing after the colon tells libcurl to leave that header out.
    headers = curl_slist_append(headers, "Expect:");
    std::size_t received = 0;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "{\"q\":1}");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
    for (auto _ : state) {
        for (int i = 0; i < total; ++i) {
            // discard only adds, so the count has to start afresh for each transfer.
            received = 0;
            if (curl_easy_perform(easy) != CURLE_OK || received != expected) {
                state.SkipWithError("a request failed");
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * total);
    // libcurl does not copy the header list, so it is freed only after the last transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
}

void client_small(benchmark::State& state) {
    run_client(state, kSmallPerIteration, fetch_small);
}

void client_stream(benchmark::State& state) {
    // The total equals the number of workers, so each fetches one stream: at 64, an iteration
    // moves 671,088,640 bytes.
    run_client(state, static_cast<int>(state.range(0)), fetch_stream);
    // Uses the item count that run_client has just set, so it has to come after it.
    state.SetBytesProcessed(state.items_processed() * static_cast<std::int64_t>(kStreamBytes));
}

void easy_loop_small(benchmark::State& state) {
    run_easy(state, kSmallPerIteration, rig().server.url("/small"), std::string_view(kSmallAnswer).size());
}

void easy_loop_stream(benchmark::State& state) {
    run_easy(state, 1, rig().server.url("/stream"), kStreamBytes);
    state.SetBytesProcessed(state.items_processed() * static_cast<std::int64_t>(kStreamBytes));
}

// Real time, because the client works on the rig's thread: the CPU time of the benchmark's own
// thread, which mostly waits, would leave that work out.
BENCHMARK(client_small)->ArgName("concurrent")->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK(easy_loop_small)->UseRealTime();
BENCHMARK(client_stream)->ArgName("concurrent")->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK(easy_loop_stream)->UseRealTime();

}  // namespace
