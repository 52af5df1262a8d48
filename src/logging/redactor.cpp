/*
 * Rewrites a line in place, pass after pass: registered secrets, registered proxy credentials,
 * header values, then the user information of URLs. The two registered lists sit behind a
 * reader-writer lock, so threads can redact side by side and only a registration needs it alone. A
 * registration affects just the lines redacted after it.
 */
#include "logging/redactor.hpp"

#include <algorithm>
#include <mutex>

#include "text/ascii.hpp"
#include "text/url_userinfo.hpp"

namespace tovarlen::logging {
namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::size_t skip_blanks(std::string_view text, std::size_t pos) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) {
        ++pos;
    }
    return pos;
}

bool ends_with_lower(std::string_view name, std::string_view suffix) {
    // The length test comes first because the subtraction would wrap around for a name shorter
    // than the suffix.
    return name.size() >= suffix.size() && equals_lower_ascii(name.substr(name.size() - suffix.size()), suffix);
}

// Header names whose values are credentials: authorization of any kind, and the keys, tokens and
// secrets providers' clients send under names of their own (x-api-key, x-goog-api-key, ...).
bool is_credential_header(std::string_view name) {
    // The hyphen belongs to the suffix: "x-api-key" matches, "monkey" does not.
    return equals_lower_ascii(name, "authorization") || ends_with_lower(name, "-authorization") ||
           equals_lower_ascii(name, "api-key") || ends_with_lower(name, "-key") || ends_with_lower(name, "-token") ||
           ends_with_lower(name, "-secret");
}

// "Authorization: Bearer x\r\n", "proxy-authorization:x" and "X-Goog-Api-Key: k" lose their values,
// up to the end of their line; "unauthorization:" and a name without a colon are left alone.
void redact_header_values(std::string& line) {
    // Works outwards from each colon: in "Authorization: Bearer x\r\n" the colon is at 13, the
    // name is 0 to 13 and the value 15 to 23, and the line break stays.
    std::size_t pos = 0;
    while ((pos = line.find(':', pos)) != std::string::npos) {
        std::size_t name_end = pos;
        while (name_end > 0 && (line[name_end - 1] == ' ' || line[name_end - 1] == '\t')) {
            --name_end;
        }
        std::size_t name_begin = name_end;
        while (name_begin > 0 && is_name_char(line[name_begin - 1])) {
            --name_begin;
        }
        const std::size_t value = skip_blanks(line, pos + 1);
        // Without a line break the search gives npos, which the minimum turns into the end of the
        // text. An empty value makes `end` equal to `value` and is left alone.
        const std::size_t end = std::min(line.find_first_of("\r\n", value), line.size());
        if (name_begin < name_end && end > value &&
            is_credential_header(std::string_view(line).substr(name_begin, name_end - name_begin))) {
            line.replace(value, end - value, Redactor::kReplacement);
            // Goes on behind the replacement, so headers on later lines of the same text are found
            // too.
            pos = value + Redactor::kReplacement.size();
        } else {
            ++pos;
        }
    }
}

void replace_all(std::string& line, std::string_view secret, std::string_view replacement) {
    std::size_t pos = 0;
    // `secret` must not be empty, since an empty one matches everywhere; both registration methods
    // see to that. Skipping the replacement keeps inserted text from being searched again.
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
    // Finds the first shorter entry and inserts before it: with lengths 20, 12 and 8, a new 12
    // goes between the old 12 and the 8.
    const auto shorter = std::find_if(secrets_.begin(), secrets_.end(),
                                      [&](const std::string& s) { return s.size() < secret.size(); });
    secrets_.insert(shorter, std::move(secret));
}

void Redactor::register_url_credential(std::string userinfo) {
    // An empty value would be stored as a bare "@" and put "***" before every "@" in the log.
    if (userinfo.empty()) {
        return;
    }
    // Added before the duplicate check, because the stored entries carry it.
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
    // Needs no registered values, so it runs after the lock is released.
    redact_header_values(line);
    if (line.find("://") != std::string::npos) {
        line = mask_url_userinfo(line);
    }
}

}  // namespace tovarlen::logging
