#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tovarlen::logging {

// Keeps credentials out of the log: every line passes through `redact` before it is written.
class Redactor {
public:
    static constexpr std::string_view kReplacement = "[redacted]";

    // Shorter values are left to the authorization rule: replacing every occurrence of a one- or
    // two-character placeholder key would garble every line.
    static constexpr std::size_t kShortestSecret = 8;

    // A value that must never appear in a line (a configured API key); ignored when shorter than
    // kShortestSecret.
    void register_secret(std::string secret);
    // The user information of a proxy URL ("user:password", from a variable that may name no
    // scheme): wherever it stands before an "@" it shows as "***", whatever its length.
    void register_url_credential(std::string userinfo);

    // Replaces registered secrets and the value of any credential header (authorization, api-key
    // and any name ending in -authorization, -key, -token or -secret; any case, up to the end of its
    // line) with kReplacement, and the user name and password of URLs and of the
    // registered proxy credentials with "***".
    void redact(std::string& line) const;

private:
    mutable std::shared_mutex mutex_;
    std::vector<std::string> secrets_;  // longest first, so a secret that contains another goes whole
    std::vector<std::string> url_credentials_;  // each with its "@"
};

}  // namespace tovarlen::logging
