/*
 * Drives the JSON reader over text in memory, both as a validator that skips a whole value and as
 * a pull parser that the caller steps through. The syntax tests go through check, so one table can
 * pin a message and its place together. The stepping tests show the call order: open a container,
 * ask for the next member or element with a flag that says whether it is the first, peek, then
 * read or copy the value. Reaching the end of a container is a successful call that sets end; a
 * false result is kept for errors.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovarlen::json {
namespace {

// Reads one whole value and the end of input; returns "ok" or the message with its position.
std::string check(std::string_view input) {
    Reader reader(input);
    // The && stops at a failed value, so finish runs only once a whole value has been read.
    if (reader.skip_value() && reader.finish()) {
        return "ok";
    }
    // The error holds just a byte offset; line and column are worked out from the input
    // afterwards.
    Position position = position_at(input, reader.error().offset);
    return std::string(reader.error().message) + " at line " + std::to_string(position.line) + " column " +
           std::to_string(position.column);
}

struct SyntaxCase {
    std::string input;
    std::string expected;
};

TEST(JsonReader, ReportsSyntaxFaultsWithTheirPosition) {
    const SyntaxCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[tru]", "expected ident at line 1 column 5"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {R"("a\qb")", "invalid escape at line 1 column 4"},
        {R"("\u12x4")", "invalid escape at line 1 column 7"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},          // overlong '/'
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},      // encoded surrogate
        {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // past U+10FFFF
        {"\"ab\xc3\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xe2\x82", "EOF while parsing a string at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1e999", "number out of range at line 1 column 5"},
        {"[] x", "trailing characters at line 1 column 4"},
        {"{\"a\":1}\n}", "trailing characters at line 2 column 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check(c.input), c.expected) << "input: " << c.input;
    }
}

TEST(JsonReader, AcceptsTheWholeGrammar) {
    // Integers one past either 64-bit limit and a number too small for a double are still valid; a
    // number too large, such as 1e999 above, is not.
    const std::string accepted[] = {
        "null", "true", "false", "0", "-0", "1.5e-3", "1E+2", "-9223372036854775809", "18446744073709551616",
        "1e-400", R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
        " \t\r\n[ {} , [ ] , { \"a\" : [ 1 , 2 ] } ] \n",
    };
    for (const auto& input : accepted) {
        EXPECT_EQ(check(input), "ok") << "input: " << input;
    }
}

TEST(JsonReader, CapsNestingWithoutExhaustingTheStack) {
    // The last permitted level passes and the next fails at its own bracket. Column 129 therefore
    // also pins kMaxDepth at 128.
    const std::string deepest_allowed = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
    EXPECT_EQ(check(deepest_allowed), "ok");
    EXPECT_EQ(check(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']')),
              "recursion limit exceeded at line 1 column 129");
    // None of these brackets is closed, yet the depth error comes first, because reading stops at
    // bracket 129 and does not get to the end of the input.
    EXPECT_EQ(check(std::string(100'000, '[')), "recursion limit exceeded at line 1 column 129");
    // The text begins {"a":{{ so the object opened at column 6 meets a brace at column 7 where a
    // key must stand. That error comes at depth 2, long before the limit.
    EXPECT_EQ(check(std::string(50'000, '{').insert(1, "\"a\":")), "key must be a string at line 1 column 7");
}

TEST(JsonReader, ReadsNumbersByKind) {
    struct NumberCase {
        std::string input;
        Number::Kind kind;
        double value;
    };
    // Integers keep an integer kind as long as they fit in 64 bits, and one step past either limit
    // turns them into Float. A fraction or an exponent does so too, even when the value is whole,
    // as in 1e2.
    const NumberCase cases[] = {
        {"0", Number::Kind::Unsigned, 0},
        {"18446744073709551615", Number::Kind::Unsigned, 18446744073709551615.0},
        {"18446744073709551616", Number::Kind::Float, 18446744073709551616.0},
        {"-9223372036854775808", Number::Kind::Negative, -9223372036854775808.0},
        {"-9223372036854775809", Number::Kind::Float, -9223372036854775809.0},
        {"2.5", Number::Kind::Float, 2.5},
        {"1e2", Number::Kind::Float, 100},
        {"1e-400", Number::Kind::Float, 0},
    };
    for (const auto& c : cases) {
        Reader reader(c.input);
        Number number;
        ASSERT_TRUE(reader.read_number(number)) << c.input;
        EXPECT_EQ(number.kind, c.kind) << c.input;
        // As doubles, 18446744073709551615 and 18446744073709551616 are the same number, so for
        // the cases at the limits it is the kind check above that tells them apart.
        EXPECT_EQ(number.as_double(), c.value) << c.input;
    }
}

TEST(JsonReader, DecodesStringsAndKeys) {
    Reader reader(R"({"k\u0065y" : "a\nb\u00e9\ud83d\ude00", "plain": "xyz"})");
    ASSERT_TRUE(reader.begin_object());
    // Starts as true so that the check for false below proves next_member has set it.
    bool end = true;
    std::string_view key;
    std::size_t key_end = 0;
    ASSERT_TRUE(reader.next_member(true, end, key, key_end));
    EXPECT_FALSE(end);
    EXPECT_EQ(key, "key");
    // Counted in the raw input, just past the closing quote: the brace, two quotes, k, y and the
    // six bytes of the escape make 11, although the decoded key has three letters.
    EXPECT_EQ(key_end, 11u);
    ValueKind kind;
    ASSERT_TRUE(reader.peek(kind));
    std::string value;
    ASSERT_TRUE(reader.read_string(value));
    EXPECT_EQ(value, "a\nb\xc3\xa9\xf0\x9f\x98\x80");
    // The flag is false from the second member on, where a comma or the closing brace must come
    // first.
    ASSERT_TRUE(reader.next_member(false, end, key, key_end));
    EXPECT_EQ(key, "plain");
    ASSERT_TRUE(reader.peek(kind));
    std::string_view view;
    ASSERT_TRUE(reader.read_string(view));
    EXPECT_EQ(view, "xyz");
    ASSERT_TRUE(reader.next_member(false, end, key, key_end));
    EXPECT_TRUE(end);
    EXPECT_TRUE(reader.finish());
}

TEST(JsonReader, CopiesValuesCompactlyAndVerbatim) {
    Reader reader(" { \"b\" : [ 1 , 2.50 , \"x\\u0041 y\" ] ,\n \"a\" : { } , \"c\": null } ");
    std::string copy;
    ASSERT_TRUE(reader.copy_value(copy));
    EXPECT_EQ(copy, R"({"b":[1,2.50,"x\u0041 y"],"a":{},"c":null})");

    // Blanks inside strings stay, whatever escapes, quotes and bytes stand around them.
    Reader strings("[ \"a \\\" , b\" ,\t\"\\\\\" , \"long text with blanks \xc3\xa9 and \\\"quotes\\\" \" ]");
    std::string strings_copy;
    ASSERT_TRUE(strings.copy_value(strings_copy));
    EXPECT_EQ(strings_copy, "[\"a \\\" , b\",\"\\\\\",\"long text with blanks \xc3\xa9 and \\\"quotes\\\" \"]");

    // Nothing is copied from a value that is not valid.
    Reader broken(R"({"a": [1, 2 "b"]})");
    std::string broken_copy;
    // The fault comes after two elements have been read, so the empty copy shows that no partial
    // text is left behind.
    EXPECT_FALSE(broken.copy_value(broken_copy));
    EXPECT_EQ(broken_copy, "");
}

TEST(JsonReader, RewindsToReadAValueAgain) {
    Reader reader(R"([{"a":[1]}, 2])");
    ASSERT_TRUE(reader.begin_array());
    bool end = true;
    ASSERT_TRUE(reader.next_element(true, end));
    ValueKind kind;
    ASSERT_TRUE(reader.peek(kind));
    // Offset and depth are saved as a pair, since rewinding restores the nesting count along with
    // the place in the text.
    const std::size_t start = reader.offset();
    const int depth = reader.depth();
    std::string first;
    ASSERT_TRUE(reader.copy_value(first));
    reader.rewind(start, depth);
    std::string second;
    ASSERT_TRUE(reader.copy_value(second));
    EXPECT_EQ(first, second);
    // The object and the list inside it are closed again, which leaves just the outer array open.
    EXPECT_EQ(reader.depth(), 1);
}

}  // namespace
}  // namespace tovarlen::json
