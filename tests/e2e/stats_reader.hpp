#pragma once

#include <cstdint>
#include <initializer_list>

#include "e2e/proxy_process.hpp"

namespace tovarlen::e2e {

// One number of the proxy's "/stats" report, found by its keys: {"remote", "requests"}.
std::uint64_t stats_counter(const ProxyProcess& proxy, std::initializer_list<const char*> path);

}  // namespace tovarlen::e2e
