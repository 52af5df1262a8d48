#pragma once

// Who may use the proxy. It holds the user's keys and listens on their machine, so a web page of
// another origin must not reach it through the browser, and with a loopback bind a request must
// name a loopback host (a page that rebinds its own name to 127.0.0.1 names its own host).

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "http_server/message.hpp"
#include "surface/bind_address.hpp"

namespace tovarlen {

struct AccessPolicy {
    std::vector<std::string> allowed_origins;  // "*" allows every origin
    std::vector<std::string> allowed_hosts;
    bool checks_host = false;  // the listener is bound to a loopback address

    static AccessPolicy from(const ServerConfig& server, const BindAddress& bind);
};

// Why a request is turned away: the header that failed and its value.
struct AccessRefusal {
    enum class Reason { Origin, Host };
    Reason reason;
    std::string value;
};

// No value when the request may be served: it carries no origin, or one of this machine or a listed
// one; and, when hosts are checked, no host, a loopback one or a listed one.
std::optional<AccessRefusal> check_access(const http_server::RequestHead& head, const AccessPolicy& policy);

// 403 with a JSON error that names the value and the setting that would allow it; no cross-origin
// headers, so a page learns nothing from it.
http_server::Response refusal_response(const AccessRefusal& refusal);

// A loopback host (see is_loopback_name), with or without a port.
bool is_loopback_host(std::string_view host);

}  // namespace tovarlen
