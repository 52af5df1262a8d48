#pragma once

// What the dashboard shows beside the requests: where the proxy listens, since when, and where
// its usage ledger is. One for the process, shared by the workers.

#include <chrono>
#include <optional>
#include <string>

#include "dashboard/live_feed.hpp"

namespace tovarlen::dashboard {

struct Dashboard {
    Dashboard(std::string listen_address, std::optional<std::string> ledger_directory)
        : address(std::move(listen_address)), ledger(std::move(ledger_directory)) {}

    LiveFeed feed;
    const std::string address;               // as the start line shows it: "127.0.0.1:8080"
    const std::optional<std::string> ledger;  // its folder; none when usage.enabled is false
    const std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
};

}  // namespace tovarlen::dashboard
