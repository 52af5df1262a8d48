#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <string_view>

namespace tovarlen {

// Checks in the background whether a TCP connection to `target` ("host:port") can be opened within
// five seconds, and logs the outcome in one line. Returns at once; nothing waits for the probe.
void probe_upstream(const boost::asio::any_io_executor& executor, std::string_view target);

}  // namespace tovarlen
