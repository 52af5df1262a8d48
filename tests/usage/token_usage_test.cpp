/*
 * Pins down how read_token_usage reads the usage of one JSON text. It has two kinds of empty
 * answer, and the tests keep them apart: no value at all when the text is not one well-formed JSON
 * value, and a value with absent fields when the JSON is sound but a count is missing, misplaced
 * or of the wrong type. Each field is judged alone, so a bad prompt count does not cost the
 * completion count. The tests run tables of texts through the function, which takes a whole text
 * per call.
 */
#include "usage/token_usage.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovarlen {
namespace {

using Count = std::optional<std::uint64_t>;

TEST(ReadTokenUsage, CountsOnlyUnsignedIntegers) {
    struct Case {
        std::string json;
        Count prompt;
        Count completion;
    };
    const Case cases[] = {
        {R"({"usage":{"prompt_tokens":12,"completion_tokens":3}})", 12, 3},
        {R"({"id":"x","usage":{"total_tokens":15,"completion_tokens":3,"prompt_tokens":12},"n":[1]})", 12, 3},
        {R"({"usage":{"prompt_tokens":0,"completion_tokens":0}})", 0, 0},
        {R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":1}})", 18'446'744'073'709'551'615u, 1},
        {R"({"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":1}})", std::nullopt, 1},
        {R"({"usage":{"prompt_tokens":"12","completion_tokens":3}})", std::nullopt, 3},
        {R"({"usage":{"prompt_tokens":-1,"completion_tokens":3}})", std::nullopt, 3},
        {R"({"usage":{"prompt_tokens":12.0,"completion_tokens":3}})", std::nullopt, 3},
        {R"({"usage":{"prompt_tokens":12.5,"completion_tokens":3}})", std::nullopt, 3},
        {R"({"usage":{"prompt_tokens":1e2,"completion_tokens":3}})", std::nullopt, 3},
        {R"({"usage":{"prompt_tokens":1E+2,"completion_tokens":3}})", std::nullopt, 3},
        {R"({"usage":{"prompt_tokens":null,"completion_tokens":3}})", std::nullopt, 3},
        {R"({"usage":{"prompt_tokens":true,"completion_tokens":3}})", std::nullopt, 3},
        {R"({"usage":{"prompt_tokens":[12],"completion_tokens":{"n":3}}})", std::nullopt, std::nullopt},
        {R"({"usage":{"prompt_tokens":12}})", 12, std::nullopt},
        {R"({"usage":{}})", std::nullopt, std::nullopt},
        {R"({"usage":{"Prompt_Tokens":1,"completion_tokens ":2}})", std::nullopt, std::nullopt},
        {R"({"us\u0061ge":{"prompt_t\u006fkens":4,"completion_tokens":5}})", 4, 5},
        {" \r\n\t" R"({"usage":{"prompt_tokens":1,"completion_tokens":2}})" " \n", 1, 2},
    };
    for (const auto& c : cases) {
        const std::optional<TokenUsage> usage = read_token_usage(c.json);
        // This has to stop the test on failure, because the next lines read through the optional.
        ASSERT_TRUE(usage.has_value()) << c.json;
        EXPECT_EQ(usage->prompt, c.prompt) << c.json;
        EXPECT_EQ(usage->completion, c.completion) << c.json;
    }
}

// The usage must be an object that sits directly in the outermost object. Under choices or data,
// or inside an array, the same counts are passed over, and so is a usage that is null, a number, a
// string or an array.
TEST(ReadTokenUsage, UsageElsewhereOrOfAnotherKindCountsNothing) {
    const std::string cases[] = {
        R"({})",
        R"({"usage":null})",
        R"({"usage":5})",
        R"({"usage":"prompt_tokens"})",
        R"({"usage":[{"prompt_tokens":1,"completion_tokens":2}]})",
        R"({"choices":[{"usage":{"prompt_tokens":1,"completion_tokens":2}}]})",
        R"({"data":{"usage":{"prompt_tokens":1,"completion_tokens":2}}})",
        R"([{"usage":{"prompt_tokens":1,"completion_tokens":2}}])",
        R"("usage")",
        R"(42)",
        R"(null)",
    };
    for (const auto& json : cases) {
        const std::optional<TokenUsage> usage = read_token_usage(json);
        // These texts are all valid JSON, even the bare 42 and null, so a value must come back;
        // just its fields are empty.
        ASSERT_TRUE(usage.has_value()) << json;
        EXPECT_FALSE(usage->prompt.has_value()) << json;
        EXPECT_FALSE(usage->completion.has_value()) << json;
    }
}

TEST(ReadTokenUsage, LastDuplicateKeyWins) {
    struct Case {
        std::string json;
        Count prompt;
        Count completion;
    };
    // A later usage replaces the earlier one as a whole: in the first row the completion count 2
    // is gone, not carried over to the second object. A later value of the wrong type also wins,
    // so "x" after 1 leaves the prompt absent, while 7 after "x" gives 7.
    const Case cases[] = {
        {R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"usage":{"prompt_tokens":5}})", 5, std::nullopt},
        {R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"usage":"none"})", std::nullopt, std::nullopt},
        {R"({"usage":null,"usage":{"prompt_tokens":1,"completion_tokens":2}})", 1, 2},
        {R"({"usage":{"prompt_tokens":1,"prompt_tokens":"x","completion_tokens":2}})", std::nullopt, 2},
        {R"({"usage":{"prompt_tokens":"x","prompt_tokens":7,"completion_tokens":2}})", 7, 2},
        {R"({"usage":{"completion_tokens":2,"prompt_tokens":3,"completion_tokens":9}})", 3, 9},
    };
    for (const auto& c : cases) {
        const std::optional<TokenUsage> usage = read_token_usage(c.json);
        ASSERT_TRUE(usage.has_value()) << c.json;
        EXPECT_EQ(usage->prompt, c.prompt) << c.json;
        EXPECT_EQ(usage->completion, c.completion) << c.json;
    }
}

// The cached prompt tokens and the answering model, where chat answers carry them; elsewhere, or of
// another type, they are absent.
TEST(ReadTokenUsage, CachedTokensAndTheModel) {
    struct Case {
        std::string json;
        Count cached;
        std::optional<std::string> model;
    };
    // cached_tokens counts just inside prompt_tokens_details inside usage; the 3 placed straight
    // in usage is ignored. A cached count of 0 is present, not absent. The model may come before
    // or after usage, but must be a string of the outermost object, so 7 and the inner model of a
    // choice leave it empty.
    const Case cases[] = {
        {R"({"model":"m-1","usage":{"prompt_tokens":9,"prompt_tokens_details":{"cached_tokens":4,"audio_tokens":0}}})",
         4, "m-1"},
        {R"({"usage":{"prompt_tokens_details":{"cached_tokens":0}},"model":"late"})", 0, "late"},
        {R"({"usage":{"prompt_tokens_details":null,"cached_tokens":3}})", std::nullopt, std::nullopt},
        {R"({"usage":{"prompt_tokens_details":{"cached_tokens":-1}},"model":7})", std::nullopt, std::nullopt},
        {R"({"choices":[{"model":"inner"}],"prompt_tokens_details":{"cached_tokens":5}})", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<TokenUsage> usage = read_token_usage(c.json);
        ASSERT_TRUE(usage.has_value()) << c.json;
        EXPECT_EQ(usage->cached, c.cached) << c.json;
        EXPECT_EQ(usage->model, c.model) << c.json;
    }
}

// Several of these texts hold good counts before the fault, such as a missing last brace or a
// second value after the first. The counts must not leak out, so the answer can be given just
// after the whole text is checked. The other faults include a trailing comma, the leading zero of
// 01, single quotes, and the byte 0xff, which cannot occur in UTF-8.
TEST(ReadTokenUsage, NoValueUnlessOneWellFormedJsonValue) {
    const std::string cases[] = {
        "",
        "   ",
        "not json",
        "[DONE]",
        R"({"usage":{"prompt_tokens":1,"completion_tokens":2})",
        R"({"usage":{"prompt_tokens":1,"completion_tokens":2},})",
        R"({"usage":{"prompt_tokens":1,}})",
        R"({"usage":{"prompt_tokens":01,"completion_tokens":2}})",
        R"({"usage":{"prompt_tokens":1,"completion_tokens":2}} {})",
        R"({"usage":{"prompt_tokens":1,"completion_tokens":2}}x)",
        R"({"a":"unterminated})",
        R"({'usage':{}})",
        "{\"s\":\"\xff\"}",
    };
    for (const auto& text : cases) {
        // The optional itself must be empty here; one that holds absent counts would mean sound
        // JSON without usage.
        EXPECT_FALSE(read_token_usage(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace tovarlen
