/*
 * Fetches the proxy's "/stats" report anew on each call and follows the given keys down its nested
 * JSON objects to one number.
 */
#include "e2e/stats_reader.hpp"

#include <boost/json/parse.hpp>

#include "e2e/http_call.hpp"

namespace tovarlen::e2e {

std::uint64_t stats_counter(const ProxyProcess& proxy, std::initializer_list<const char*> path) {
    boost::json::value value = boost::json::parse(get(proxy.url("/stats")).body);
    for (const char* key : path) {
        // A missing key throws instead of reading as zero.
        value = value.as_object().at(key);
    }
    return static_cast<std::uint64_t>(value.as_int64());
}

}  // namespace tovarlen::e2e
