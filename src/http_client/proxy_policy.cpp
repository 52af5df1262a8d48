#include "http_client/proxy_policy.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "text/loopback.hpp"

namespace tovarlen::http_client {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// "user:password" of "[scheme://]user:password@host[:port][/...]", or empty.
std::string_view userinfo_of(std::string_view proxy) {
    if (const std::size_t scheme_end = proxy.find("://"); scheme_end != std::string_view::npos) {
        proxy.remove_prefix(scheme_end + 3);
    }
    const std::string_view authority = proxy.substr(0, proxy.find_first_of("/?#"));
    const std::size_t at = authority.rfind('@');
    return at == std::string_view::npos ? std::string_view() : authority.substr(0, at);
}

std::string percent_decoded(std::string_view text) {
    int length = 0;
    char* decoded = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length);
    if (decoded == nullptr) {
        return std::string(text);
    }
    std::string out(decoded, static_cast<std::size_t>(length));
    curl_free(decoded);
    return out;
}

}  // namespace

bool is_loopback_url(const std::string& url) {
    const std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return false;
    }
    char* host = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) {
        return false;
    }
    const bool loopback = is_loopback_name(host);
    curl_free(host);
    return loopback;
}

std::vector<std::string> proxy_credentials_from_environment() {
    std::vector<std::string> credentials;
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (value == nullptr) {
            continue;
        }
        const std::string_view userinfo = userinfo_of(value);
        if (userinfo.empty()) {
            continue;
        }
        credentials.emplace_back(userinfo);
        if (std::string decoded = percent_decoded(userinfo); decoded != userinfo) {
            credentials.push_back(std::move(decoded));
        }
    }
    return credentials;
}

}  // namespace tovarlen::http_client
