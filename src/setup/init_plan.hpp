#pragma once

// What `tovarlen init` found and chose, and the two texts made from it: the configuration file,
// and the recipes that point each agent at the proxy.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "probe/local_servers.hpp"
#include "setup/providers.hpp"

namespace tovarlen::setup {

struct LocalChoice {
    probe::FoundServer server;
    std::string model;
};

struct ProviderUpstream {
    const Provider* provider;
    std::optional<std::vector<std::string>> models;  // its list, when it was asked for (--online)
};

struct InitPlan {
    std::uint16_t port = 8080;
    std::optional<LocalChoice> local;
    std::vector<probe::FoundServer> servers;  // every one found, the chosen one too
    std::vector<ProviderUpstream> upstreams;
};

// The configuration: the keys a first run needs, the rest left to their defaults.
std::string config_text(const InitPlan& plan);

// How to start the proxy with `config_path` and point Claude Code, Codex and the OpenAI SDK at it.
std::string recipes_text(const InitPlan& plan, const std::string& config_path);

// A value as a double-quoted YAML scalar.
std::string yaml_quoted(std::string_view text);

}  // namespace tovarlen::setup
