/*
 * Turns a retry-after value into a wait, trying a plain number of seconds first and then the HTTP
 * date forms.
 */
#include "failover/retry_after.hpp"

#include <array>
#include <charconv>
#include <ctime>
#include <string>

#include "text/ascii.hpp"

namespace tovarlen {

std::optional<std::chrono::milliseconds> retry_after_wait(std::string_view value,
                                                          std::chrono::system_clock::time_point now) {
    value = trim_blanks(value);
    if (value.empty()) {
        return std::nullopt;
    }
    // Digits only, so "-5" and "1.5" are not read as seconds; they match no date form either and
    // give no value.
    if (value.find_first_not_of("0123456789") == std::string_view::npos) {
        std::uint64_t seconds = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        if (error != std::errc() || end != value.data() + value.size()) {
            // Past what fits: as long as any wait the caller would take.
            return std::chrono::hours(24 * 365);
        }
        // Capped at 365 days so that the conversion to milliseconds cannot overflow.
        return std::chrono::seconds(std::min<std::uint64_t>(seconds, 365ULL * 24 * 3600));
    }
    // The three date forms HTTP allows, all in GMT.
    constexpr std::array<const char*, 3> kForms = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                                   "%a %b %e %H:%M:%S %Y"};
    const std::string text(value);
    for (const char* form : kForms) {
        // Fresh for each form, as a failed parse may leave fields set.
        std::tm parts{};
        const char* end = ::strptime(text.c_str(), form, &parts);
        // The whole text must match; trailing characters rule the form out.
        if (end != nullptr && *end == '\0') {
            // `timegm` reads the fields as UTC, where `mktime` would apply the local time zone.
            const auto at = std::chrono::system_clock::from_time_t(::timegm(&parts));
            if (at <= now) {
                return std::chrono::milliseconds(0);
            }
            // Rounded up so the wait does not end before the date: 1.2 ms becomes 2 ms.
            return std::chrono::ceil<std::chrono::milliseconds>(at - now);
        }
    }
    return std::nullopt;
}

}  // namespace tovarlen
