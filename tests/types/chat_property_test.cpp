// Generated and mutated bodies, judged against an independent JSON parser: whatever our reader
// calls well-formed must be JSON, whatever it calls malformed must not be. The same bodies pin the
// encoder's output for requests made only of the long-standing fields.

#include "types/chat_codec.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <algorithm>
#include <random>
#include <string>

namespace tovarlen {
namespace {

// Every random choice goes through pick and the one engine rng_, so a seed fixes the whole run of
// bodies. Adding, dropping or reordering a single draw shifts all that follow, and without
// newer_fields that breaks the hashes recorded in ChatEncodeProperty. Each value helper returns
// finished JSON text; only mutate may spoil it.
class BodyGenerator {
public:
    // Without `newer_fields` the generator draws exactly the sequence it always drew: only the
    // long-standing fields and forms. With it, bodies also use what agents send today.
    explicit BodyGenerator(std::uint32_t seed, bool newer_fields = false) : rng_(seed), newer_fields_(newer_fields) {}

    // Builds one object as text: model and messages are present in each request, with zero to
    // three messages, and the other members are drawn one by one. Before mutation the result is
    // well-formed JSON, though its values need not suit their keys.
    std::string request() {
        std::string body = "{";
        append_member(body, "model", string_value());
        body += ",";
        std::string messages = "[";
        for (int i = 0, n = pick(4); i < n; ++i) {
            if (i > 0) {
                messages += ",";
            }
            messages += message();
        }
        append_member(body, "messages", messages + "]");
        for (const char* key : {"temperature", "top_p", "max_tokens", "stream", "stop", "tool_choice",
                                "stream_options", "tools", "unknown"}) {
            // One key in three is present, and a third of those get a value of arbitrary type.
            // That mismatch in otherwise sound JSON is what leads to data faults rather than
            // syntax faults.
            if (pick(3) == 0) {
                body += ",";
                append_member(body, key, chance(3) ? any_value(2) : fitting_value(key));
            }
        }
        // The flag guards the whole loop, so the older sequence makes no draws for these keys.
        if (newer_fields_) {
            for (const char* key : {"response_format", "seed", "max_completion_tokens", "parallel_tool_calls",
                                    "reasoning_effort", "metadata", "logit_bias"}) {
                if (chance(4)) {
                    body += ",";
                    append_member(body, key, any_value(2));
                }
            }
        }
        return body + "}";
    }

    // A request, mutated two times in three.
    std::string next_body() {
        std::string body = request();
        return chance(3) ? body : mutate(std::move(body));
    }

    // Changes a few bytes: deletions, insertions of JSON-significant or invalid bytes, truncation.
    std::string mutate(std::string body) {
        static const std::string kBytes = "{}[],:\"\\ 0123456789.eE-+truefalsn\n\t\x01\x7f\xc3\xa9\xff\xed";
        // One to three edits. The empty check is needed because a truncation at offset 0 leaves
        // nothing, and pick(0) would ask for a range from 0 to -1.
        for (int i = 0, n = 1 + pick(3); i < n && !body.empty(); ++i) {
            std::size_t at = pick(static_cast<int>(body.size()));
            // Insertion puts the byte before the one at the offset, so nothing is appended past
            // the end. Truncation drops the byte at the offset and all after it. An edit may well
            // leave valid JSON, for example inside a string, so the tests don't assume that a
            // mutated body is malformed.
            switch (pick(4)) {
                case 0: body.erase(at, 1); break;
                case 1: body.insert(at, 1, kBytes[pick(static_cast<int>(kBytes.size()))]); break;
                case 2: body[at] = kBytes[pick(static_cast<int>(kBytes.size()))]; break;
                default: body.resize(at); break;
            }
        }
        return body;
    }

    // Uniform over 0 to bound - 1; bound must be at least 1. chance(3) is true when this gives 0,
    // so one time in three.
    int pick(int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(rng_); }
    bool chance(int one_in) { return pick(one_in) == 0; }

private:
    // Key and value are copied as they are, so the value must already be JSON text, quotes and
    // escapes included.
    static void append_member(std::string& body, std::string_view key, const std::string& value) {
        body += "\"";
        body += key;
        body += "\":";
        body += value;
    }

    std::string message() {
        static const char* kRoles[] = {"system", "user", "assistant", "tool", "User", "developer"};
        // Widening the range only with the flag leaves the older draw at 0 to 4, which keeps
        // "developer", the last entry, out of the older bodies.
        const std::string role = kRoles[pick(newer_fields_ ? 6 : 5)];
        std::string m = "{\"role\":\"" + role + "\"";
        // The flag comes first so that && skips the draw when it is off; swapping the operands
        // would shift the older sequence. The same order is used in fitting_value.
        if (newer_fields_ && chance(4)) {
            // No content: accepted for assistant messages only.
            return m + (chance(2) ? ",\"content\":null" : "") + ",\"refusal\":" + string_value() + "}";
        }
        m += ",\"content\":";
        if (chance(2)) {
            m += string_value();
        } else {
            m += "[";
            for (int i = 0, n = pick(3); i < n; ++i) {
                m += i > 0 ? "," : "";
                m += chance(2) ? "{\"type\":\"text\",\"text\":" + string_value() + "}"
                               : "{\"type\":\"image_url\",\"image_url\":{\"url\":" + string_value() + "}}";
            }
            m += "]";
        }
        // Tool calls are added whatever the role. Their arguments are a JSON string of random
        // text, which need not itself hold JSON.
        if (chance(4)) {
            m += ",\"tool_calls\":[{\"id\":\"1\",\"type\":\"function\",\"function\":{\"name\":\"f\",\"arguments\":" +
                 string_value() + "}}]";
        }
        return m + "}";
    }

    // Returns a value of the shape the key calls for. Of the keys that request passes in, only
    // "unknown" reaches the last line and gets a value of any type.
    std::string fitting_value(std::string_view key) {
        if (key == "temperature" || key == "top_p") {
            // Gives 0.00 to 1.99, printed with six decimals: a draw of 123 becomes "1.230000".
            return std::to_string(pick(200) / 100.0);
        }
        if (key == "max_tokens") {
            return std::to_string(pick(100000));
        }
        if (key == "stream") {
            return chance(2) ? "true" : "false";
        }
        if (key == "stop") {
            if (newer_fields_ && chance(2)) {
                return string_value();
            }
            return "[" + string_value() + "]";
        }
        if (key == "tool_choice") {
            return chance(2) ? string_value() : R"({"type":"function","function":{"name":"f"}})";
        }
        if (key == "stream_options") {
            return R"({"include_usage":true})";
        }
        if (key == "tools") {
            // The newer tool has no description, and its parameters and strict are each optional.
            // With both left out the pieces join to [{"type":"function","function":{"name":"f"}}];
            // uses_newer_fields looks for these same three signs.
            if (newer_fields_ && chance(2)) {
                return R"([{"type":"function","function":{"name":"f")" +
                       std::string(chance(2) ? R"(,"parameters":)" + any_value(2) : "") +
                       (chance(2) ? R"(,"strict":true)" : "") + "}}]";
            }
            return R"([{"type":"function","function":{"name":"f","description":"d","parameters":)" + any_value(3) +
                   "}}]";
        }
        return any_value(3);
    }

    // Joins zero to three pieces that are already in escaped form, so the result is a valid JSON
    // string. The surrogate pair is a single piece because either half alone would not be a valid
    // character.
    std::string string_value() {
        static const char* kPieces[] = {"list the files", "a", "", "\\n", "\\\"", "\\u00e9", "\\ud83d\\ude00",
                                        "caf\xc3\xa9", " ", "fix ", "\\t", "0"};
        std::string s = "\"";
        for (int i = 0, n = pick(4); i < n; ++i) {
            // The bound is the number of entries in kPieces. A new piece needs a new bound, and
            // that changes the sequence behind the recorded hashes.
            s += kPieces[pick(12)];
        }
        return s + "\"";
    }

    // At depth 0 only the four scalar cases can be drawn, which ends the recursion; any_value(2)
    // therefore nests containers at most two deep. Object keys come from string_value and may
    // repeat or be empty.
    std::string any_value(int depth) {
        switch (depth <= 0 ? pick(4) : pick(6)) {
            case 0: return "null";
            case 1: return chance(2) ? "true" : "-12.5e3";
            case 2: return std::to_string(pick(1000) - 500);
            case 3: return string_value();
            case 4: {
                std::string a = "[";
                for (int i = 0, n = pick(3); i < n; ++i) {
                    a += (i > 0 ? "," : "") + any_value(depth - 1);
                }
                return a + "]";
            }
            default: {
                std::string o = "{";
                for (int i = 0, n = pick(3); i < n; ++i) {
                    o += (i > 0 ? "," : "") + string_value() + ":" + any_value(depth - 1);
                }
                return o + "}";
            }
        }
    }

    std::mt19937 rng_;
    bool newer_fields_;
};

bool is_json(const std::string& text) {
    boost::json::parse_options options;
    // Boost's default depth limit is 32, which would call deeper but well-formed bodies malformed
    // and blame the reader for accepting them.
    options.max_depth = 10'000;
    boost::system::error_code ec;
    boost::json::parse(text, ec, {}, options);
    return !ec;
}

// Well-formed JSON that the reader refuses on purpose: nesting past its cap, numbers past a double.
bool refused_by_limit(std::string_view message) {
    // Matches the start of the reader's message text. If those messages are reworded, such
    // refusals fall into the syntax fault branch, where a well-formed body fails the test.
    return message.starts_with("recursion limit exceeded") || message.starts_with("number out of range");
}

TEST(ChatDecodeProperty, AgreesWithAnIndependentParserOnWellFormedness) {
    BodyGenerator generator(20261216, true);
    int accepted = 0;
    int data_faults = 0;
    int syntax_faults = 0;
    for (int i = 0; i < 30'000; ++i) {
        const std::string body = generator.next_body();
        auto decoded = decode_chat_request(body);
        const bool well_formed = is_json(body);
        if (decoded) {
            ++accepted;
            ASSERT_TRUE(well_formed) << "accepted malformed body: " << body;
            // An accepted body must survive a round trip: its encoding is JSON, decodes again, and
            // encodes to the same bytes. The encoding is compared with itself and not with the
            // body, whose spacing and escapes may differ.
            const std::string encoded = encode_chat_request(*decoded);
            ASSERT_TRUE(is_json(encoded)) << encoded;
            auto again = decode_chat_request(encoded);
            ASSERT_TRUE(again.has_value()) << encoded;
            ASSERT_EQ(encode_chat_request(*again), encoded);
        } else if (decoded.error().kind == ChatDecodeError::Kind::Data) {
            ++data_faults;
            ASSERT_TRUE(well_formed) << "data fault on malformed body: " << body << "\n" << decoded.error().message;
        } else if (!refused_by_limit(decoded.error().message)) {
            ++syntax_faults;
            ASSERT_FALSE(well_formed) << "syntax fault on well-formed body: " << body << "\n"
                                      << decoded.error().message;
        }
    }
    // The generator must exercise all three outcomes for the comparison to mean anything.
    EXPECT_GT(accepted, 1000);
    EXPECT_GT(data_faults, 1000);
    EXPECT_GT(syntax_faults, 1000);
}

// Whether a decoded request holds a form or field that the long-standing records had no room for.
bool uses_newer_fields(const ChatCompletionRequest& request) {
    // Takes pointers to members so that one check serves the whole list. The list is kept by hand:
    // a new optional JsonText field has to be added below to be noticed.
    const auto extra_given = [&](std::initializer_list<std::optional<JsonText> ChatCompletionRequest::*> fields) {
        return std::any_of(fields.begin(), fields.end(), [&](auto field) { return (request.*field).has_value(); });
    };
    if (extra_given({&ChatCompletionRequest::response_format, &ChatCompletionRequest::seed, &ChatCompletionRequest::n,
                     &ChatCompletionRequest::presence_penalty, &ChatCompletionRequest::frequency_penalty,
                     &ChatCompletionRequest::logit_bias, &ChatCompletionRequest::logprobs,
                     &ChatCompletionRequest::top_logprobs, &ChatCompletionRequest::max_completion_tokens,
                     &ChatCompletionRequest::parallel_tool_calls, &ChatCompletionRequest::reasoning_effort,
                     &ChatCompletionRequest::user, &ChatCompletionRequest::metadata, &ChatCompletionRequest::store,
                     &ChatCompletionRequest::service_tier, &ChatCompletionRequest::modalities,
                     &ChatCompletionRequest::prediction, &ChatCompletionRequest::audio,
                     &ChatCompletionRequest::web_search_options})) {
        return true;
    }
    // A bare string for stop can also come from the older generator, because request sometimes
    // fills a key with any_value.
    if (request.stop && std::holds_alternative<std::string>(request.stop->value)) {
        return true;
    }
    for (const ChatMessage& message : request.messages) {
        if (message.role == MessageRole::Developer || message.refusal ||
            std::holds_alternative<NoContent>(message.content.value)) {
            return true;
        }
    }
    // An absent tools list is treated as empty. A tool counts as newer when its description or
    // parameters are missing or strict is set.
    for (const Tool& tool : request.tools.value_or(std::vector<Tool>{})) {
        if (!tool.function.description || !tool.function.parameters.present() || tool.function.strict) {
            return true;
        }
    }
    return false;
}

// FNV-1a over every accepted body's encoding, chained, recorded every 1,000 bodies by the encoder
// as it stood before agents' fields were added; a changed block tells where to look.
TEST(ChatEncodeProperty, RequestsOfTheLongStandingFieldsEncodeAsTheyAlwaysDid) {
    // One entry for each full thousand of accepted bodies. With 4486 accepted that makes four; the
    // last 486 are covered by kRecordedTotal alone.
    const std::uint64_t kRecorded[] = {0xc6b141ea249aa899, 0x8b2d8e6957178f8e, 0x9d26023f85ee0445,
                                       0xbc59d083f86ec233};
    constexpr int kRecordedAccepted = 4486;
    constexpr std::uint64_t kRecordedTotal = 0x4c5cd536c3ce3836;

    BodyGenerator generator(20261216);
    std::uint64_t hash = 1469598103934665603ULL;
    int accepted = 0;
    for (int i = 0; i < 30'000; ++i) {
        auto decoded = decode_chat_request(generator.next_body());
        // Leaving out newer_fields is not enough to keep newer forms out, so each decoded request
        // is checked as well. A skipped body adds nothing to the hash or the count.
        if (!decoded || uses_newer_fields(*decoded)) {
            continue;
        }
        const std::string encoded = encode_chat_request(*decoded);
        // The extra byte is the string's terminating NUL. It marks where one encoding ends, so
        // "ab" then "c" hashes differently from "a" then "bc". Unsigned bytes keep values from
        // 0x80 up from being sign-extended into the XOR.
        for (const unsigned char byte : std::string_view(encoded.c_str(), encoded.size() + 1)) {
            hash = (hash ^ byte) * 1099511628211ULL;
        }
        if (++accepted % 1000 == 0) {
            // The hash is not reset between blocks, so one changed encoding alters all later
            // values. Stopping at the first mismatch therefore points to the block where the
            // change began.
            ASSERT_EQ(hash, kRecorded[accepted / 1000 - 1]) << "block of bodies " << accepted - 999 << " to " << accepted;
        }
    }
    // The count also pins the reader: a body newly accepted or newly refused shows here even if no
    // encoding changed.
    EXPECT_EQ(accepted, kRecordedAccepted);
    EXPECT_EQ(hash, kRecordedTotal);
}

}  // namespace
}  // namespace tovarlen
