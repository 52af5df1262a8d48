/*
 * Checks that a request body behaves as one run of bytes even after a range of it has been
 * replaced. The parameterised test builds a spliced body per case and compares its size, its text
 * and its offset-based copies with the expected string. The last test covers storage: which bodies
 * share bytes, and that splicing leaves the source as it was.
 */
#include "http_client/request_body.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tovarlen::http_client {
namespace {

struct SpliceCase {
    const char* name;
    // begin and end are byte offsets, end exclusive. In {"model":"alias","n":1} the quoted "alias"
    // fills 9 to 15, so 9 and 16 replace it with its quotes.
    std::size_t begin;
    std::size_t end;
    const char* replacement;
    const char* expected;
};

class Splice : public ::testing::TestWithParam<SpliceCase> {};

// However curl asks for the bytes (from any offset, into any room), they are the spliced text.
TEST_P(Splice, ReadsAsTheSplicedTextFromEveryOffsetInEverySize) {
    const SpliceCase& c = GetParam();
    const RequestBody body = RequestBody(R"({"model":"alias","n":1})").with_replaced(c.begin, c.end, c.replacement);
    const std::string expected = c.expected;
    EXPECT_FALSE(body.contiguous());
    EXPECT_EQ(body.size(), expected.size());
    EXPECT_EQ(body.text(), expected);
    // The largest room is one byte more than the text, so a copy must also report fewer bytes than
    // it had space for.
    for (std::size_t room = 1; room <= expected.size() + 1; ++room) {
        // The offset equal to the size is included: substr gives an empty string there, so copy
        // has to return 0.
        for (std::size_t offset = 0; offset <= expected.size(); ++offset) {
            std::vector<char> out(room);
            const std::size_t copied = body.copy(offset, out);
            ASSERT_EQ(std::string(out.data(), copied), expected.substr(offset, room)) << room << " at " << offset;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Splice,
                         ::testing::Values(SpliceCase{"middle", 9, 16, R"("m1")", R"({"model":"m1","n":1})"},
                                           SpliceCase{"start", 0, 1, "[", R"(["model":"alias","n":1})"},
                                           SpliceCase{"end", 22, 23, "]", R"({"model":"alias","n":1])"},
                                           SpliceCase{"longer", 9, 16, R"("a-much-longer-name")",
                                                      R"({"model":"a-much-longer-name","n":1})"},
                                           SpliceCase{"empty", 9, 16, "", R"({"model":,"n":1})"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RequestBody, IsSharedNotCopiedAndASecondSpliceAppliesToTheFirst) {
    const RequestBody original(R"({"model":"a"})");
    const RequestBody copy = original;
    EXPECT_EQ(copy.contiguous()->data(), original.contiguous()->data());
    const RequestBody once = original.with_replaced(9, 12, R"("bb")");
    EXPECT_EQ(original.text(), R"({"model":"a"})");
    // The offsets refer to the already spliced text: "bb" with its quotes is four bytes, so the
    // range now ends at 13 and not at 12.
    EXPECT_EQ(once.with_replaced(9, 13, R"("c")").text(), R"({"model":"c"})");
    std::string room;
    EXPECT_EQ(once.whole(room), R"({"model":"bb"})");
    // A body still in one piece is returned from its own storage, so the pointers match and room
    // is not used for the bytes.
    EXPECT_EQ(original.whole(room).data(), original.contiguous()->data());
    EXPECT_FALSE(RequestBody());
    EXPECT_EQ(RequestBody().size(), 0u);
}

}  // namespace
}  // namespace tovarlen::http_client
