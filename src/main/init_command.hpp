#pragma once

// `tovarlen init`: finds the model servers running on this machine and the providers whose keys
// are in the environment, writes a configuration that uses them, and prints what it found and how
// to point each agent at the proxy.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovarlen {

struct InitOptions {
    std::optional<std::string> output;  // default: the per-user configuration file
    bool force = false;                 // replace a file that is there
    std::vector<std::string> scan;      // more HOST:PORT to ask, besides the usual ports
    bool only_scan = false;             // ask those alone
    std::optional<std::uint16_t> port;  // for the proxy, rather than 8080 or the next free one
    std::optional<std::string> local;   // the local server's URL, rather than the first found
    std::optional<std::string> model;   // the local model, rather than its first chat model
    bool online = false;                // may ask off this machine: the providers' model lists
};

// Returns the exit status; what went wrong is on standard error.
int run_init_command(const InitOptions& options);

}  // namespace tovarlen
