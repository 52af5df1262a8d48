#include "logging/redactor.hpp"

#include <gtest/gtest.h>

namespace tovarlen::logging {
namespace {

std::string redacted(const Redactor& redactor, std::string line) {
    redactor.redact(line);
    return line;
}

TEST(Redactor, CredentialHeaderValues) {
    const Redactor redactor;
    const std::pair<std::string, std::string> cases[] = {
        {"Authorization: Bearer sk-123\n", "Authorization: [redacted]\n"},
        {"authorization: x", "authorization: [redacted]"},
        {"AUTHORIZATION:Bearer y", "AUTHORIZATION:[redacted]"},
        {"authorization : Basic z", "authorization : [redacted]"},
        {"POST /v1 HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer sk-a\r\nContent-Type: application/json\r\n\r\n",
         "POST /v1 HTTP/1.1\r\nHost: h\r\nAuthorization: [redacted]\r\nContent-Type: application/json\r\n\r\n"},
        {"[authorization: a] and Authorization: b\n", "[authorization: [redacted]\n"},
        {"authorization: a\nauthorization: b\n", "authorization: [redacted]\nauthorization: [redacted]\n"},
        {"Proxy-Authorization: secret\n", "Proxy-Authorization: [redacted]\n"},
        {"X-Api-Key: sk-ant-1\r\nx-api-key:k\n", "X-Api-Key: [redacted]\r\nx-api-key:[redacted]\n"},
        // The keys other providers' clients send, and any name ending in -key, -token or -secret.
        {"> api-key: az-1\r\n", "> api-key: [redacted]\r\n"},
        {"x-goog-api-key: g\r\nAnthropic-Api-Key: a\r\n", "x-goog-api-key: [redacted]\r\nAnthropic-Api-Key: [redacted]\r\n"},
        {"X-Session-Token: t\nx-client-secret:\ts\n", "X-Session-Token: [redacted]\nx-client-secret:\t[redacted]\n"},
        {"x-ratelimit-remaining-tokens: 100\nmonkey: k\n", "x-ratelimit-remaining-tokens: 100\nmonkey: k\n"},
        {"url http://h:8080/v1 and key-id: 7\n", "url http://h:8080/v1 and key-id: 7\n"},
        // Not a header: no colon, or part of a longer word.
        {"missing authorization header\n", "missing authorization header\n"},
        {"unauthorization: kept\n", "unauthorization: kept\n"},
        {"authorization:\nnext: line\n", "authorization:\nnext: line\n"},
        {"", ""},
    };
    for (const auto& [line, expected] : cases) {
        EXPECT_EQ(redacted(redactor, line), expected) << line;
    }
}

TEST(Redactor, RegisteredSecretsAnywhereInTheLine) {
    Redactor redactor;
    redactor.register_secret("sk-remote-1");
    redactor.register_secret("sk-remote-12345");  // contains the first one
    redactor.register_secret("");
    const std::pair<std::string, std::string> cases[] = {
        {"key sk-remote-1 used\n", "key [redacted] used\n"},
        {"sk-remote-1sk-remote-1", "[redacted][redacted]"},
        {"long sk-remote-12345 key", "long [redacted] key"},
        {"{\"api_key\":\"sk-remote-12345\"}", "{\"api_key\":\"[redacted]\"}"},
        {"nothing secret here", "nothing secret here"},
        {"sk-remote-", "sk-remote-"},
    };
    for (const auto& [line, expected] : cases) {
        EXPECT_EQ(redacted(redactor, line), expected) << line;
    }
}

TEST(Redactor, ProxyCredentialsOfAnyLengthBeforeTheirAt) {
    Redactor redactor;
    redactor.register_url_credential("u:p5!");
    redactor.register_url_credential("");
    const std::pair<std::string, std::string> cases[] = {
        {"Uses proxy env variable http_proxy == 'u:p5!@10.0.0.1:3128'", "Uses proxy env variable http_proxy == '***@10.0.0.1:3128'"},
        {"proxy http://u:p5!@h:1", "proxy http://***@h:1"},
        {"u:p5! without its at", "u:p5! without its at"},
        {"@@u:p5!@@", "@@***@@"},
    };
    for (const auto& [line, expected] : cases) {
        EXPECT_EQ(redacted(redactor, line), expected) << line;
    }
}

}  // namespace
}  // namespace tovarlen::logging
