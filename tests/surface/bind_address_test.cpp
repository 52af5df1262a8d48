/*
 * Checks that a bind address is an IP literal with a port, is brought into one standard form, and
 * that all other text gets the same error message.
 */
#include "surface/bind_address.hpp"

#include <gtest/gtest.h>

namespace tovarlen {
namespace {

TEST(ParseBindAddress, AcceptsIpLiteralWithPort) {
    struct Case {
        std::string text;
        std::string ip;
        std::uint16_t port;
        bool is_v6;
        std::string display;
    };
    // Both ends of the port range, 0 and 65535, are accepted. IPv6 text is shortened and put in
    // lower case, so "[0:0:0:0:0:0:0:1]:443" gives the ip "::1"; the brackets return only in
    // display().
    const Case cases[] = {
        {"127.0.0.1:8080", "127.0.0.1", 8080, false, "127.0.0.1:8080"},
        {"0.0.0.0:9000", "0.0.0.0", 9000, false, "0.0.0.0:9000"},
        {"255.255.255.255:65535", "255.255.255.255", 65535, false, "255.255.255.255:65535"},
        {"10.1.2.3:0", "10.1.2.3", 0, false, "10.1.2.3:0"},
        {"[::1]:8080", "::1", 8080, true, "[::1]:8080"},
        {"[::]:1", "::", 1, true, "[::]:1"},
        {"[0:0:0:0:0:0:0:1]:443", "::1", 443, true, "[::1]:443"},
        {"[FE80::A:1]:80", "fe80::a:1", 80, true, "[fe80::a:1]:80"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_bind_address(c.text);
        // An assertion, not an expectation, because the lines below read the parsed value. The
        // message is built only on failure, when there is an error to read.
        ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
        EXPECT_EQ(parsed->ip, c.ip) << c.text;
        EXPECT_EQ(parsed->port, c.port) << c.text;
        EXPECT_EQ(parsed->is_v6, c.is_v6) << c.text;
        EXPECT_EQ(parsed->display(), c.display) << c.text;
    }
}

TEST(ParseBindAddress, RefusesAnythingElseWithSyntaxMessage) {
    // Host names are not looked up, brackets are for IPv6 only, and an IPv6 address needs them.
    // 65536 is one past the highest port; signs, spaces and trailing letters are not skipped.
    const std::string cases[] = {
        "localhost:8080",
        ":8080",
        "127.0.0.1",
        "127.0.0.1:",
        "127.0.0.1:70000",
        "127.0.0.1:65536",
        "127.0.0.1:-1",
        "127.0.0.1:+80",
        "127.0.0.1:80x",
        "127.0.0.1:80 ",
        " 127.0.0.1:80",
        "[::1]8080",
        "[::1]",
        "[::1]:",
        "::1:8080",
        "[127.0.0.1]:80",
        "[localhost]:80",
        "1.2.3:80",
        "1.2.3.4.5:80",
        "256.0.0.1:80",
        "",
    };
    for (const auto& text : cases) {
        const auto parsed = parse_bind_address(text);
        ASSERT_FALSE(parsed.has_value()) << text << " -> " << parsed->display();
        EXPECT_EQ(parsed.error(), "invalid socket address syntax") << text;
    }
}

}  // namespace
}  // namespace tovarlen
