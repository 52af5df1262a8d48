// Request decode + encode next to Boost.JSON's parse + serialize of the same bytes, and the
// classifier on a long message. Compare the pairs within one run.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>

#include "intent/fast_classifier.hpp"
#include "types/chat_codec.hpp"

namespace {

using namespace tovarlen;

// A conversation whose messages look like a coding tool's: prose, code with quotes and line
// feeds, some non-ASCII.
std::string make_body(std::size_t target_size, std::size_t message_size) {
    // The text is already JSON-escaped, because it is spliced into the body as it stands: a
    // doubled backslash here leaves one in the body, so a line feed travels as a two-character
    // escape. The two hex escapes are the UTF-8 bytes of é.
    const std::string chunk =
        "Here is the function:\\n\\n```cpp\\nint main() {\\n    std::puts(\\\"h\xc3\xa9llo\\\");\\n}\\n```\\n"
        "It fails with an error when the input is empty; what should I change? ";
    std::string body = R"({"model":"gpt-4o","temperature":0.2,"stream":true,"messages":[)";
    body += R"({"role":"system","content":"You are a careful assistant."})";
    // The size is tested before a message is added, so a body overshoots its target by up to one
    // message, plus the tools. The large one takes ten messages and comes to about 2.05 million
    // bytes for a target of 1,945,600.
    for (int i = 0; body.size() < target_size; ++i) {
        std::string text;
        // Whole chunks only: a chunk is 153 bytes, so a message size of 300 takes two and gives
        // 306.
        while (text.size() < message_size) {
            text += chunk;
        }
        body += R"(,{"role":")";
        body += i % 2 == 0 ? "user" : "assistant";
        body += R"(","content":")" + text + "\"}";
    }
    body += R"(],"tools":[{"type":"function","function":{"name":"run","description":"Run a command",)"
            R"("parameters":{"type":"object","properties":{"cmd":{"type":"string"}},"required":["cmd"]}}}]})";
    return body;
}

// The first call builds all three bodies, whichever it asks for; both callers make it before their
// timed loop. An index other than 0 or 1 gives the large body.
const std::string& body_of_size(std::int64_t which) {
    static const std::string small = make_body(2 * 1024, 300);
    static const std::string medium = make_body(200 * 1024, 4 * 1024);
    static const std::string large = make_body(1900 * 1024, 200 * 1024);
    return which == 0 ? small : which == 1 ? medium : large;
}

// Call it after the timed loop, when the iteration count is final. The bytes are those of the
// input, so both halves of a pair are measured alike.
void set_label(benchmark::State& state, const std::string& body) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.SetLabel(std::to_string(body.size()) + " bytes");
}

void BM_DecodeEncode(benchmark::State& state) {
    const std::string& body = body_of_size(state.range(0));
    for (auto _ : state) {
        // The result is dereferenced at once, so make_body has to keep to what the decoder
        // accepts.
        auto request = decode_chat_request(body);
        std::string encoded = encode_chat_request(*request);
        benchmark::DoNotOptimize(encoded.data());
    }
    set_label(state, body);
}
BENCHMARK(BM_DecodeEncode)->DenseRange(0, 2);

void BM_BoostParseSerialize(benchmark::State& state) {
    const std::string& body = body_of_size(state.range(0));
    for (auto _ : state) {
        boost::json::value value = boost::json::parse(body);
        std::string encoded = boost::json::serialize(value);
        benchmark::DoNotOptimize(encoded.data());
    }
    set_label(state, body);
}
BENCHMARK(BM_BoostParseSerialize)->DenseRange(0, 2);

void BM_ClassifyFast(benchmark::State& state) {
    std::string text;
    while (text.size() < 100 * 1024) {
        text += "Some long pasted log output without any of the keywords, line after line; ";
    }
    std::vector<ChatMessage> messages{ChatMessage{MessageRole::User, MessageContent{text}, {}, {}, {}}};
    const FastClassifier classifier;
    for (auto _ : state) {
        benchmark::DoNotOptimize(classifier.classify_fast(messages));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ClassifyFast);

}  // namespace
