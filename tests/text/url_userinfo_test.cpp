#include "text/url_userinfo.hpp"

#include <gtest/gtest.h>

namespace tovarlen {
namespace {

TEST(MaskUrlUserinfo, HidesUserAndPasswordOfEveryUrlOnly) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"http://user:pass@host:8080/v1", "http://***@host:8080/v1"},
        {"url=https://tok@api.example/v1 and \"http://a:b@c\"", "url=https://***@api.example/v1 and \"http://***@c\""},
        {"https://host/v1?next=a@b", "https://host/v1?next=a@b"},
        {"http://host/path@x", "http://host/path@x"},
        {"http://@host/", "http://@host/"},
        {"mail me: x@y.example", "mail me: x@y.example"},
        {"http://u:p@", "http://***@"},
        {"(http://u:p@h) ://x@y", "(http://***@h) ://***@y"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mask_url_userinfo(c.text), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace tovarlen
