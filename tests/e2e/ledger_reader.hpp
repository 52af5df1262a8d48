#pragma once

#include <boost/json/object.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "e2e/proxy_process.hpp"

namespace tovarlen::e2e {

// The usage ledger a proxy started by the tests writes: its lines in the order of their files'
// days and of the files. Lines are written after the answer, so readers wait for the count they
// expect (5 s at most) and get what is there then.
std::vector<std::string> ledger_lines(const ProxyProcess& proxy, std::size_t expected = 0);
// The lines parsed, in the order the requests came: workers add their lines to the files in
// batches of their own, so the files' order is not that of the requests.
std::vector<boost::json::object> ledger_objects(const ProxyProcess& proxy, std::size_t expected);

}  // namespace tovarlen::e2e
