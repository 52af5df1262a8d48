/*
 * Checks which host names count as this machine, going by the text of the name.
 */
#include "text/loopback.hpp"

#include <gtest/gtest.h>

namespace tovarlen {
namespace {

TEST(LoopbackName, OnlyNamesThatCanMeanThisMachine) {
    const std::pair<const char*, bool> cases[] = {
        {"localhost", true},         {"LocalHost", true},          {"localhost.", true},
        {"api.localhost", true},     {"a.b.LOCALHOST", true},      {"127.0.0.1", true},
        {"127.255.0.9", true},       {"[::1]", true},              {"::1", true},
        {"[0:0:0:0:0:0:0:1]", true}, {"[::ffff:127.0.0.1]", true}, {"[::ffff:127.1.2.3]", true},
        {"localhost.example", false}, {"notlocalhost", false},     {"128.0.0.1", false},
        {"10.0.0.1", false},          {"[::2]", false},             {"[::ffff:10.0.0.1]", false},
        {"127.0.0.1.nip.io", false},  {"", false},                  {".localhost", false},
    };
    for (const auto& [host, loopback] : cases) {
        EXPECT_EQ(is_loopback_name(host), loopback) << host;
    }
}

}  // namespace
}  // namespace tovarlen
