#pragma once

// Which transfers may go through the proxy the environment names, and what of its URL must never
// be logged.

#include <optional>
#include <string>
#include <vector>

namespace tovarlen::http_client {

// Whether the URL names a loopback host (see is_loopback_name): such a back end is on this machine,
// and its conversation never goes through a proxy, whatever the proxy variables say.
bool is_loopback_url(const std::string& url);

// The proxy a request to the URL goes through, as curl picks it from the proxy variables and
// no_proxy, with its credentials shown as "***"; none when it goes direct.
std::optional<std::string> proxy_for(const std::string& url);

// The user information ("user:password") of every proxy URL in the proxy variables curl reads
// (http_proxy, https_proxy, all_proxy and the upper-case HTTPS_PROXY and ALL_PROXY) and of
// HTTP_PROXY, which other programs read: with or without a scheme, as written and percent-decoded.
std::vector<std::string> proxy_credentials_from_environment();

}  // namespace tovarlen::http_client
