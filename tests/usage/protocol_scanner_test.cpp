// The usage of the relayed protocols, read from answers split at every byte.

#include "usage/scanners.hpp"

#include <gtest/gtest.h>

namespace tovarlen {
namespace {

// All that the scanner reports for `answer`, fed in pieces of `piece` bytes.
ScanResult scan(Endpoint endpoint, AnswerForm form, const std::string& answer, std::size_t piece) {
    // One scanner serves the whole answer, because a piece may end inside a line or a number and
    // the next piece has to carry on from there. A new scanner for each piece would lose the start
    // of such a split event.
    const auto scanner = make_usage_scanner(endpoint, form);
    ScanResult total;
    // `piece` must be above zero, or `at` would not advance. The last piece may be short: 10 bytes
    // in pieces of 7 are fed as 7 and 3, since substr stops at the end of the text.
    for (std::size_t at = 0; at < answer.size(); at += piece) {
        const ScanResult found = scanner->feed(std::string_view(answer).substr(at, piece));
        if (found.usage) {
            // Each report holds just what is new, so the sum of the reports is the answer's usage.
            // The total stays empty until the first report, which keeps an answer without usage
            // apart from one whose counts are zero.
            total.usage = total.usage.value_or(TokenCounts{});
            *total.usage += *found.usage;
        }
        total.error_events += found.error_events;
    }
    return total;
}

struct ScanCase {
    std::string what;
    Endpoint endpoint;
    AnswerForm form;
    std::string answer;
    // Counts in the order whole input, output, input read from the cache, input written to the
    // cache. Empty means that no piece may yield a report.
    std::optional<TokenCounts> usage;
    std::uint32_t error_events = 0;
};

TEST(ProtocolUsage, EachProtocolsShapesSplitAnywhere) {
    // 70 * 1024 is 71,680 bytes, and the usage comes after this text, so a scanner that gave up on
    // events past 64 KiB would miss it.
    const std::string big_output(70 * 1024, 'o');
    // Messages gives cached input apart from input_tokens, so the whole is their sum: 12 + 6 + 4 =
    // 22 in the first row, where 12 replaced the 10 of message_start and the cache counts stayed.
    // Responses already includes it: 100 input tokens with 40 cached stay 100. The first row also
    // mixes CR LF, LF and lone CR line ends.
    const ScanCase cases[] = {
        {"Messages stream: message_delta's counts are cumulative and override message_start's",
         Endpoint::Messages, AnswerForm::EventStream,
         "event: message_start\r\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\",\"usage\":{\"input_tokens\":"
         "10,\"cache_creation_input_tokens\":4,\"cache_read_input_tokens\":6,\"output_tokens\":1}}}\r\n\r\n"
         ": a comment\n\nevent: ping\ndata: {\"type\": \"ping\"}\n\n"
         "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"\\\"usage\\\"\"}}\n\n"
         "event: message_delta\rdata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":5}}\r\r"
         "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":9,\"input_tokens\":12}}\n\n"
         "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
         TokenCounts{22, 9, 6, 4}},
        {"Messages counts that would pass 2^64 together stay at 2^64 - 1", Endpoint::Messages, AnswerForm::Json,
         R"({"usage":{"input_tokens":18446744073709551615,"cache_read_input_tokens":5,"output_tokens":1}})",
         TokenCounts{18446744073709551615u, 1, 5, 0}},
        {"Messages stream with an in-band error", Endpoint::Messages, AnswerForm::EventStream,
         "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":3}}}\n\n"
         "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\"}}\n\n",
         TokenCounts{3, 0, 0, 0}, 1},
        {"Messages JSON", Endpoint::Messages, AnswerForm::Json,
         R"({"content":[{"type":"text","text":"usage"}],"usage":{"input_tokens":5,"output_tokens":2,"cache_read_input_tokens":1}})",
         TokenCounts{6, 2, 1, 0}},
        {"Responses: response.completed larger than 64 KiB", Endpoint::Responses, AnswerForm::EventStream,
         "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"usage\":null}}\n\n"
         "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"output\":[{\"text\":\"" +
             big_output +
             "\"}],\"usage\":{\"input_tokens\":100,\"input_tokens_details\":{\"cached_tokens\":40},"
             "\"output_tokens\":8}}}\n\n",
         TokenCounts{100, 8, 40, 0}},
        {"Responses: response.incomplete, events named only by their data's type", Endpoint::Responses,
         AnswerForm::EventStream,
         "data: {\"type\":\"response.in_progress\",\"response\":{\"usage\":{\"input_tokens\":999}}}\n\n"
         "data: {\"response\":{\"usage\":{\"input_tokens\":11,\"output_tokens\":2}},\"type\":\"response.incomplete\"}\n\n",
         TokenCounts{11, 2, 0, 0}},
        {"Responses JSON", Endpoint::Responses, AnswerForm::Json,
         R"({"object":"response","usage":{"input_tokens":4,"output_tokens":3,"input_tokens_details":{"cached_tokens":2}}})",
         TokenCounts{4, 3, 2, 0}},
        {"Embeddings JSON", Endpoint::Embeddings, AnswerForm::Json,
         R"({"data":[{"embedding":[0.1,-2e-3]}],"usage":{"prompt_tokens":8,"total_tokens":8}})", TokenCounts{8, 0, 0, 0}},
        {"Completions stream", Endpoint::Completions, AnswerForm::EventStream,
         "data: {\"choices\":[{\"text\":\"a\"}],\"usage\":null}\n\ndata: {\"choices\":[],\"usage\":{\"prompt_tokens\":"
         "3,\"completion_tokens\":4}}\n\ndata: [DONE]\n\n",
         TokenCounts{3, 4, 0, 0}},
        {"Completions stream without usage", Endpoint::Completions, AnswerForm::EventStream,
         "data: {\"choices\":[{\"text\":\"a\"}]}\n\ndata: [DONE]\n\n", std::nullopt},
        {"count_tokens counts none", Endpoint::CountTokens, AnswerForm::Json,
         R"({"input_tokens":1234,"usage":{"input_tokens":5}})", std::nullopt},
        {"Not JSON", Endpoint::Messages, AnswerForm::Json, "<html>502</html>", std::nullopt},
    };
    for (const ScanCase& c : cases) {
        // No answer here is empty, so the first size is not zero, as scan needs. Single bytes part
        // each CR from its LF and cut through keys and numbers.
        for (const std::size_t piece : {c.answer.size(), std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
            const ScanResult found = scan(c.endpoint, c.form, c.answer, piece);
            EXPECT_EQ(found.usage, c.usage) << c.what << " in pieces of " << piece;
            EXPECT_EQ(found.error_events, c.error_events) << c.what << " in pieces of " << piece;
        }
    }
}

// One scanner takes all the events in turn, so each expectation depends on those before it.
TEST(ProtocolUsage, EachReportAddsOnlyWhatIsNew) {
    const auto scanner = make_usage_scanner(Endpoint::Messages, AnswerForm::EventStream);
    const auto usage_of = [&](const std::string& event) { return scanner->feed(event).usage; };
    // Nothing was reported before, so the first totals come out whole. The data of these events
    // has no type; the event line alone names them.
    EXPECT_EQ(usage_of("event: message_start\ndata: {\"message\":{\"usage\":{\"input_tokens\":10,\"output_tokens\":1}}}\n\n"),
              (TokenCounts{10, 1, 0, 0}));
    // The output total went from 1 to 4, so 3 is new. The event does not mention input, which
    // therefore adds 0.
    EXPECT_EQ(usage_of("event: message_delta\ndata: {\"usage\":{\"output_tokens\":4}}\n\n"), (TokenCounts{0, 3, 0, 0}));
    // The same totals again add nothing; a smaller count takes nothing back.
    EXPECT_EQ(usage_of("event: message_delta\ndata: {\"usage\":{\"output_tokens\":4}}\n\n"), std::nullopt);
    // 2 is below the 4 already counted, where a plain unsigned subtraction would wrap to a huge
    // number. The result is empty, not a report of zeros.
    EXPECT_EQ(usage_of("event: message_delta\ndata: {\"usage\":{\"output_tokens\":2}}\n\n"), std::nullopt);
}

}  // namespace
}  // namespace tovarlen
