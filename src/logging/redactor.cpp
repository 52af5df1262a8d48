#include "logging/redactor.hpp"

#include <algorithm>
#include <mutex>

#include "text/ascii.hpp"
#include "text/url_userinfo.hpp"

namespace tovarlen::logging {
namespace {

// Headers whose values are credentials, wherever a line shows them.
constexpr std::string_view kCredentialHeaders[] = {"authorization", "x-api-key"};

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::size_t skip_blanks(std::string_view text, std::size_t pos) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) {
        ++pos;
    }
    return pos;
}

std::size_t find_header_name(std::string_view text, std::size_t from, std::string_view name) {
    for (std::size_t i = from; i + name.size() <= text.size(); ++i) {
        if (to_lower_ascii(text[i]) == name[0] && equals_lower_ascii(text.substr(i, name.size()), name)) {
            return i;
        }
    }
    return std::string_view::npos;
}

// "Authorization: Bearer x\r\n", "proxy-authorization:x" and "X-Api-Key: k" lose their values;
// "unauthorization:" and a name without a colon are left alone.
void redact_header_values(std::string& line, std::string_view name) {
    std::size_t pos = 0;
    while ((pos = find_header_name(line, pos, name)) != std::string_view::npos) {
        const bool starts_name = pos == 0 || !is_name_char(line[pos - 1]);
        pos += name.size();
        const std::size_t colon = skip_blanks(line, pos);
        if (!starts_name || colon >= line.size() || line[colon] != ':') {
            continue;
        }
        const std::size_t value = skip_blanks(line, colon + 1);
        const std::size_t end = std::min(line.find_first_of("\r\n", value), line.size());
        if (end > value) {
            line.replace(value, end - value, Redactor::kReplacement);
            pos = value + Redactor::kReplacement.size();
        }
    }
}

void replace_all(std::string& line, std::string_view secret, std::string_view replacement) {
    std::size_t pos = 0;
    while ((pos = line.find(secret, pos)) != std::string::npos) {
        line.replace(pos, secret.size(), replacement);
        pos += replacement.size();
    }
}

}  // namespace

void Redactor::register_secret(std::string secret) {
    if (secret.size() < kShortestSecret) {
        return;
    }
    std::unique_lock lock(mutex_);
    if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) {
        return;
    }
    const auto shorter = std::find_if(secrets_.begin(), secrets_.end(),
                                      [&](const std::string& s) { return s.size() < secret.size(); });
    secrets_.insert(shorter, std::move(secret));
}

void Redactor::register_url_credential(std::string userinfo) {
    if (userinfo.empty()) {
        return;
    }
    userinfo += '@';
    std::unique_lock lock(mutex_);
    if (std::find(url_credentials_.begin(), url_credentials_.end(), userinfo) == url_credentials_.end()) {
        url_credentials_.push_back(std::move(userinfo));
    }
}

void Redactor::redact(std::string& line) const {
    {
        std::shared_lock lock(mutex_);
        for (const std::string& secret : secrets_) {
            replace_all(line, secret, kReplacement);
        }
        for (const std::string& credential : url_credentials_) {
            replace_all(line, credential, "***@");
        }
    }
    for (const std::string_view name : kCredentialHeaders) {
        redact_header_values(line, name);
    }
    if (line.find("://") != std::string::npos) {
        line = mask_url_userinfo(line);
    }
}

}  // namespace tovarlen::logging
