#include "http_client/proxy_policy.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "text/loopback.hpp"
#include "text/url_userinfo.hpp"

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

// A URL's part, when it has one.
std::optional<std::string> part_of(const std::string& url, CURLUPart part) {
    const std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    char* value = nullptr;
    if (curl_url_get(parsed.get(), part, &value, 0) != CURLUE_OK || value == nullptr) {
        return std::nullopt;
    }
    std::string text(value);
    curl_free(value);
    return text;
}

const char* first_set(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (const char* value = std::getenv(name); value != nullptr && value[0] != '\0') {
            return value;
        }
    }
    return nullptr;
}

// Whether no_proxy exempts the host: "*", or an entry that is the host or a domain it is in.
bool exempt(std::string_view host) {
    const char* list = first_set({"no_proxy", "NO_PROXY"});
    if (list == nullptr) {
        return false;
    }
    std::string_view rest(list);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string_view entry = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!entry.empty() && entry.front() == ' ') {
            entry.remove_prefix(1);
        }
        while (!entry.empty() && entry.back() == ' ') {
            entry.remove_suffix(1);
        }
        if (entry.starts_with('.')) {
            entry.remove_prefix(1);
        }
        if (entry == "*" || (!entry.empty() && (host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                                                                  host[host.size() - entry.size() - 1] == '.')))) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<std::string> proxy_for(const std::string& url) {
    const auto scheme = part_of(url, CURLUPART_SCHEME);
    const auto host = part_of(url, CURLUPART_HOST);
    if (!scheme || !host || is_loopback_name(*host) || exempt(*host)) {
        return std::nullopt;
    }
    // curl reads http_proxy in lower case only, the others in either.
    const char* proxy = *scheme == "https" ? first_set({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                                           : first_set({"http_proxy", "all_proxy", "ALL_PROXY"});
    if (proxy == nullptr) {
        return std::nullopt;
    }
    const std::string_view given(proxy);
    return mask_url_userinfo(given.find("://") == std::string_view::npos ? "http://" + std::string(given)
                                                                         : std::string(given));
}

bool is_loopback_url(const std::string& url) {
    const auto host = part_of(url, CURLUPART_HOST);
    return host && is_loopback_name(*host);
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
