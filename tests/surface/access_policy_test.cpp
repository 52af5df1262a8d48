/*
 * Checks which requests the access policy lets through, judged by their Origin and Host headers,
 * and what a refused client is told. An AccessPolicy here holds the allowed origins, the allowed
 * hosts and whether the server is bound to loopback, in that order. check_access returns a refusal
 * or nothing, so an empty result means the request is served.
 */
#include "surface/access_policy.hpp"

#include <gtest/gtest.h>

namespace tovarlen {
namespace {

http_server::RequestHead head_with(http_server::Headers headers) {
    return {"POST", "/v1/chat/completions", std::move(headers)};
}

TEST(AccessPolicy, PagesOfThisMachineAndListedOriginsAreServed) {
    const AccessPolicy policy{{"https://app.example.com"}, {}, false};
    struct Case {
        std::string origin;
        bool served;
    };
    const Case cases[] = {
        {"http://localhost:3000", true},
        {"https://LOCALHOST", true},
        {"http://127.0.0.1:5173", true},
        {"http://127.255.0.9", true},
        {"http://[::1]:8080", true},
        {"https://app.example.com", true},
        {"https://APP.example.com", true},
        {"https://evil.example", false},
        {"null", false},
        {"http://localhost.evil.example", false},
        {"http://127.0.0.1.evil.example", false},
        {"http://localhost:80/path", false},
        {"file://localhost", false},
        {"http://128.0.0.1", false},
        {"https://app.example.com:8443", false},
        {"", false},
    };
    for (const Case& c : cases) {
        const auto refusal = check_access(head_with({{"origin", c.origin}}), policy);
        EXPECT_EQ(!refusal.has_value(), c.served) << c.origin;
        if (refusal) {
            EXPECT_EQ(refusal->reason, AccessRefusal::Reason::Origin);
            EXPECT_EQ(refusal->value, c.origin);
        }
    }
    EXPECT_FALSE(check_access(head_with({}), policy)) << "no origin: not a page";
    // A "*" in the list admits every origin, even the one refused above.
    const AccessPolicy everyone{{"*"}, {}, false};
    EXPECT_FALSE(check_access(head_with({{"origin", "https://evil.example"}}), everyone));
}

TEST(AccessPolicy, ALoopbackBindAnswersOnlyToLoopbackAndListedHosts) {
    const AccessPolicy policy{{}, {"proxy.lan"}, true};
    struct Case {
        std::string host;
        bool served;
    };
    const Case cases[] = {
        {"localhost", true},      {"localhost:8080", true}, {"127.0.0.1:8080", true}, {"[::1]:8080", true},
        {"proxy.lan", true},      {"proxy.lan:8080", true}, {"evil.example", false},  {"evil.example:8080", false},
        {"localhost:80x", false}, {"127.0.0.1:", false},    {"[::2]:8080", false},    {"0.0.0.0:8080", false},
    };
    for (const Case& c : cases) {
        const auto refusal = check_access(head_with({{"host", c.host}}), policy);
        EXPECT_EQ(!refusal.has_value(), c.served) << c.host;
        if (refusal) {
            EXPECT_EQ(refusal->reason, AccessRefusal::Reason::Host);
        }
    }
    EXPECT_FALSE(check_access(head_with({}), policy)) << "no host header";
    // With the last field false the host list is not consulted, so a host that is not listed
    // passes.
    const AccessPolicy open_bind{{}, {}, false};
    EXPECT_FALSE(check_access(head_with({{"host", "evil.example"}}), open_bind)) << "no host check off loopback";
}

TEST(AccessPolicy, RefusalNamesTheValueAndTheSettingWithoutCrossOriginHeaders) {
    // The quote in the origin must come out escaped, or the body would not be valid JSON.
    const http_server::Response origin = refusal_response({AccessRefusal::Reason::Origin, "https://e\"vil"});
    EXPECT_EQ(origin.status, 403);
    EXPECT_EQ(origin.body,
              R"({"error":{"code":"ORIGIN_NOT_ALLOWED","message":"Requests from origin https://e\"vil are refused; )"
              R"(to allow them, add it to server.allowed_origins"}})");
    // The whole header list is compared: without an access-control-allow-origin header, the
    // browser keeps the answer from the refused page's script.
    EXPECT_EQ(origin.headers, (http_server::Headers{{"content-type", "application/json"}}));
    const http_server::Response host = refusal_response({AccessRefusal::Reason::Host, "evil.example"});
    EXPECT_NE(host.body.find("HOST_NOT_ALLOWED"), std::string::npos);
    EXPECT_NE(host.body.find("server.allowed_hosts"), std::string::npos);
}

}  // namespace
}  // namespace tovarlen
