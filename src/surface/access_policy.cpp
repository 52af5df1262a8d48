/*
 * Decides from the Origin and Host headers whether a request may be served, and words the refusal
 * when it may not. check_access looks at the origin first, whatever the bind address, and at hosts
 * only when the policy asks for it, which AccessPolicy::from does for a loopback bind. Loopback
 * values pass both checks without any configuration. The refusal carries the failing header's
 * value, and refusal_response puts it into the message.
 */
#include "surface/access_policy.hpp"

#include <algorithm>

#include "app/error.hpp"
#include "surface/responses.hpp"
#include "text/ascii.hpp"
#include "text/loopback.hpp"

namespace tovarlen {
namespace {

// The host of a "host[:port]" authority, brackets kept around an IPv6 address.
std::string_view host_part(std::string_view authority) {
    // The colons inside "[::1]:8080" do not start a port, so the bracket is handled first and
    // gives "[::1]". Without a closing bracket the whole text comes back.
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
    }
    return authority.substr(0, authority.find(':'));
}

bool listed(const std::vector<std::string>& entries, std::string_view value) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const std::string& entry) { return entry == "*" || equals_ignoring_ascii_case(entry, value); });
}

// An origin of this machine: http or https and a loopback host, any port, nothing after it.
bool is_loopback_origin(std::string_view origin) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (origin.size() > scheme.size() && equals_lower_ascii(origin.substr(0, scheme.size()), scheme)) {
            return is_loopback_host(origin.substr(scheme.size()));
        }
    }
    return false;
}

bool host_allowed(std::string_view host, const std::vector<std::string>& allowed) {
    return is_loopback_host(host) ||
           std::any_of(allowed.begin(), allowed.end(), [&](const std::string& entry) {
               // An entry without a port allows its host at every port, an entry with one only at
               // that port: for the host "box:80" the entries "box" and "box:80" match, "box:81"
               // does not. Unlike in the list of origins, "*" has no special meaning here.
               return equals_ignoring_ascii_case(entry, host) || equals_ignoring_ascii_case(entry, host_part(host));
           });
}

}  // namespace

bool is_loopback_host(std::string_view authority) {
    const std::string_view host = host_part(authority);
    const std::string_view port = authority.substr(host.size());
    // What follows the host must be empty, or a colon and at least one digit; a lone ":" or
    // "[::1]x" fails. The size of the port number is not looked at.
    if (!port.empty() && (port.size() < 2 || port.front() != ':' ||
                          !std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; }))) {
        return false;
    }
    return is_loopback_name(host);
}

AccessPolicy AccessPolicy::from(const ServerConfig& server, const BindAddress& bind) {
    return {server.allowed_origins, server.allowed_hosts, bind.is_loopback()};
}

std::optional<AccessRefusal> check_access(const http_server::RequestHead& head, const AccessPolicy& policy) {
    if (auto origin = http_server::find_header(head.headers, "origin")) {
        if (!is_loopback_origin(*origin) && !listed(policy.allowed_origins, *origin)) {
            return AccessRefusal{AccessRefusal::Reason::Origin, std::string(*origin)};
        }
    }
    if (policy.checks_host) {
        // Every one counts: an HTTP/2 request may carry a Host header beside its :authority.
        for (const http_server::Header& header : head.headers) {
            if (header.name == "host" && !host_allowed(header.value, policy.allowed_hosts)) {
                return AccessRefusal{AccessRefusal::Reason::Host, header.value};
            }
        }
    }
    return std::nullopt;
}

http_server::Response refusal_response(const AccessRefusal& refusal) {
    const bool origin = refusal.reason == AccessRefusal::Reason::Origin;
    const std::string message = origin ? "Requests from origin " + refusal.value +
                                             " are refused; to allow them, add it to server.allowed_origins"
                                       : "Requests for host " + refusal.value +
                                             " are refused; to allow them, add it to server.allowed_hosts";
    std::string body = error_body(origin ? "ORIGIN_NOT_ALLOWED" : "HOST_NOT_ALLOWED", message);
    return json_response(403, std::move(body));
}

}  // namespace tovarlen
