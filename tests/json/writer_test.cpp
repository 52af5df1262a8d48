#include "json/writer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>

namespace tovarlen::json {
namespace {

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControls) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        // Long enough to take the block scan, with specials at block edges.
        {std::string(15, 'a') + "\"" + std::string(16, 'b') + "\n", "\"" + std::string(15, 'a') + "\\\"" +
                                                                        std::string(16, 'b') + "\\n\""},
        // The last bytes past whole blocks, checked together with the end of the block before.
        {std::string(17, 'c'), "\"" + std::string(17, 'c') + "\""},
        {std::string(20, 'd') + "\\", "\"" + std::string(20, 'd') + "\\\\\""},
        {"\t" + std::string(18, 'e') + "\x01" + "ff", "\"\\t" + std::string(18, 'e') + "\\u0001ff\""},
    };
    for (const auto& c : cases) {
        std::string out;
        append_string(out, c.text);
        EXPECT_EQ(out, c.expected);
    }
}

// Every length up to past two blocks, with one byte of each kind at every position among plain
// bytes, against a byte-by-byte escaper: the word and block scans must neither miss an escape nor
// escape a byte next to one (bytes just above a special one are the cases a borrow could flag).
TEST(JsonWriter, EscapesEachByteWhereverItStands) {
    const auto by_bytes = [](std::string_view text) {
        std::string out = "\"";
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (byte < 0x20) {
                const std::string_view short_forms = "b\bf\fn\nr\rt\t";
                const auto at = short_forms.find(c);
                out += at != std::string_view::npos && at % 2 == 1 ? std::string{'\\', short_forms[at - 1]}
                                                                    : fmt::format("\\u{:04x}", byte);
            } else {
                out += c;
            }
        }
        return out + '"';
    };
    const std::string_view specials("\"\\\x00\x01\n\x1f", 6);
    const std::string_view neighbours("\x20!#[]\x7f\x80\xff", 8);
    for (std::size_t length = 1; length <= 40; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
            for (const std::string_view kinds : {specials, neighbours}) {
                for (const char kind : kinds) {
                    std::string text(length, 'a');
                    text[at] = kind;
                    std::string out;
                    append_string(out, text);
                    ASSERT_EQ(out, by_bytes(text)) << "length " << length << ", byte " << at;
                }
            }
        }
    }
}

TEST(JsonWriter, WritesShortestFloat32) {
    struct Case {
        float value;
        std::string expected;
    };
    const Case cases[] = {
        {0.7f, "0.7"},       {1.0f, "1.0"},          {0.0f, "0.0"},         {-0.0f, "-0.0"},
        {0.1f, "0.1"},       {-2.5f, "-2.5"},        {100.0f, "100.0"},     {1e-7f, "1e-7"},
        {1e-5f, "0.00001"},  {0.000123f, "0.000123"}, {1e12f, "1000000000000.0"}, {1e13f, "1e13"},
        {1.5e20f, "1.5e20"}, {123456789.0f, "123456790.0"}, {3.4028235e38f, "3.4028235e38"},
        {0.33333334f, "0.33333334"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_f32(out, c.value);
        EXPECT_EQ(out, c.expected) << c.value;
    }
}

TEST(JsonWriter, PlacesCommasAndColons) {
    std::string out;
    Writer writer(out);
    writer.begin_object();
    writer.key("a");
    writer.begin_array();
    writer.integer(1);
    writer.begin_object();
    writer.end_object();
    writer.null();
    writer.end_array();
    writer.key("b\"");
    writer.boolean(false);
    writer.key("c");
    writer.raw(R"({"x":[]})");
    writer.key("d");
    writer.f32(2.0f);
    writer.end_object();
    EXPECT_EQ(out, R"({"a":[1,{},null],"b\"":false,"c":{"x":[]},"d":2.0})");
}

}  // namespace
}  // namespace tovarlen::json
