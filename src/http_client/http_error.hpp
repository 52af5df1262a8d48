#pragma once

#include <string>
#include <vector>

#include "text/url_userinfo.hpp"

namespace tovarlen::http_client {

// A failure of the outbound HTTP client. Flows ask it which class it falls in, show its display
// text to clients, and log it with its causes.
class HttpError {
public:
    enum class Kind {
        Builder,   // the client or the request could not be set up (bad header value, bad URL)
        Connect,   // refused, unreachable, name not resolved, TLS handshake or verification failed
        Timeout,   // the connect limit or the whole-request limit ran out
        Request,   // sending failed for another reason
        Body,      // the transfer failed after the headers had arrived
        Decode,    // the answer could not be decoded (content or transfer encoding)
    };

    // A user name and password in the URL are masked: the error's texts reach logs and clients.
    HttpError(Kind kind, std::string_view url, std::vector<std::string> causes)
        : kind_(kind), url_(mask_url_userinfo(url)), causes_(std::move(causes)) {}

    Kind kind() const noexcept { return kind_; }
    const std::string& url() const noexcept { return url_; }

    bool is_connect() const noexcept { return kind_ == Kind::Connect; }
    bool is_timeout() const noexcept { return kind_ == Kind::Timeout; }
    bool is_body() const noexcept { return kind_ == Kind::Body; }
    bool is_decode() const noexcept { return kind_ == Kind::Decode; }

    // A short sentence with the URL, e.g. "error sending request for url (http://127.0.0.1:9/v1)".
    std::string display() const;
    // The display texts of the causes, outermost first: curl's description with its error buffer,
    // then the operating system's error with its number where there is one.
    const std::vector<std::string>& causes() const noexcept { return causes_; }
    // Kind, URL and causes in one line, for the streaming flow's "| debug: " field.
    std::string debug() const;

private:
    Kind kind_;
    std::string url_;
    std::vector<std::string> causes_;
};

}  // namespace tovarlen::http_client
