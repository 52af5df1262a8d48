/*
 * Carries out the init command as one pass of steps, in which the first that fails prints a
 * refusal on standard error and ends with status 1. The options become a list of addresses, the
 * addresses are probed, and a single InitPlan is filled with the servers, the local model, the
 * provider upstreams and the proxy's port. write_plan then turns the finished plan into the
 * configuration file and the printed summary. The helpers that check options hand their message
 * back rather than print it, so the file is written only once every choice is settled.
 */
#include "main/init_command.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

#include "config/config.hpp"
#include "probe/local_servers.hpp"
#include "probe/ports.hpp"
#include "setup/init_plan.hpp"
#include "storage/private_file.hpp"
#include "storage/private_folder.hpp"
#include "text/loopback.hpp"
#include "text/terminal_text.hpp"

namespace tovarlen {
namespace {

using setup::InitPlan;

// The message may quote option text or probe results, so it passes through terminal_text before it
// is printed. The returned 1 lets callers write `return refuse(...)`.
int refuse(const std::string& message) {
    std::fprintf(stderr, "tovarlen init: %s\n", terminal_text(message).c_str());
    return 1;
}

// "HOST:PORT" of an address or URL ("http://127.0.0.1:11434/v1" gives "127.0.0.1:11434").
std::optional<std::string> address_of(std::string_view text) {
    // The scheme has to go before the cut at the first slash, which would otherwise leave just
    // "http:" of a URL.
    if (const std::size_t scheme = text.find("://"); scheme != std::string_view::npos) {
        text.remove_prefix(scheme + 3);
    }
    text = text.substr(0, text.find('/'));
    // The last colon is the one before the port: "[::1]:8080" splits into "[::1]" and "8080".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size() ||
        text.find_first_not_of("0123456789", colon + 1) != std::string_view::npos || text.size() - colon > 6) {
        return std::nullopt;
    }
    return std::string(text);
}

// Expects the form address_of returns, with a colon before the port. The brackets of an IPv6 host
// are taken off, so is_loopback_name sees "::1" rather than "[::1]".
bool on_this_machine(const std::string& address) {
    std::string host = address.substr(0, address.rfind(':'));
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return is_loopback_name(host);
}

// The port the proxy listens on: 8080 unless it is taken, else the next free one where model
// servers do not usually listen.
std::optional<std::uint16_t> proxy_port() {
    constexpr std::uint16_t kPreferred = 8080;
    if (probe::port_state("127.0.0.1", kPreferred) == probe::PortState::Free) {
        return kPreferred;
    }
    // The search begins at 8081, as 8080 has just been found not free. An empty result travels up
    // to run_init_command, which refuses.
    return probe::free_port_from("127.0.0.1", kPreferred + 1, probe::kModelServerPorts);
}

std::string protocols_text(const probe::FoundServer& server) {
    std::string text;
    for (const Protocol protocol : server.protocols) {
        text += (text.empty() ? "" : ", ") + std::string(protocol_name(protocol));
    }
    return text.empty() ? "-" : text;
}

// Also used in the refusal of choose_local, where "-" stands for a server that holds no models.
std::string models_text(const probe::FoundServer& server) {
    std::string text;
    for (const probe::LocalModel& model : server.models) {
        text += (text.empty() ? "" : ", ") + model.name + (model.embedding ? " (embeddings)" : "");
    }
    return text.empty() ? "-" : text;
}

std::string found_text(const InitPlan& plan, const std::vector<std::string>& addresses) {
    std::string text;
    if (plan.servers.empty()) {
        text += "No model server answered on this machine (asked";
        for (const std::string& address : addresses) {
            text += " " + address;
        }
        text += ").\n";
    } else {
        // The header is the first row, so its words count towards the column widths like any other
        // cell.
        std::vector<std::array<std::string, 5>> rows{{"address", "server", "version", "serves", "models"}};
        for (const probe::FoundServer& server : plan.servers) {
            rows.push_back({server.address, std::string(probe::kind_name(server.kind)), server.version.value_or("-"),
                            protocols_text(server), models_text(server)});
        }
        std::array<std::size_t, 5> widths{};
        for (const auto& row : rows) {
            for (std::size_t i = 0; i < row.size(); ++i) {
                widths[i] = std::max(widths[i], terminal_width(row[i]));
            }
        }
        text += "Model servers on this machine:\n";
        for (const auto& row : rows) {
            std::string line = " ";
            for (std::size_t i = 0; i < row.size(); ++i) {
                // Each width is the largest in its column, so the subtraction cannot go below
                // zero. The last cell gets no padding, which keeps blanks off the line's end.
                line += " " + row[i] + (i + 1 < row.size() ? std::string(widths[i] - terminal_width(row[i]), ' ') : "");
            }
            text += line + "\n";
        }
    }
    if (plan.local) {
        text += "Local model: " + plan.local->model + " on " + std::string(probe::kind_name(plan.local->server.kind)) +
                " at " + plan.local->server.address + "\n";
    }
    // An unset models list means that none was fetched, either without --online or because the
    // request failed. A list that was fetched but is empty prints as "(0 models listed)".
    for (const setup::ProviderUpstream& upstream : plan.upstreams) {
        text += "Key found: " + std::string(upstream.provider->key_variable) + ", upstream " +
                std::string(upstream.provider->name) +
                (upstream.models ? fmt::format(" ({} models listed)", upstream.models->size())
                                 : std::string(" (models to fill in; --online lists them)")) +
                "\n";
    }
    return text;
}

// The addresses to ask: the usual ports (unless --only-scan), then --scan's and --local's; and
// --local's own. A refusal's message when one of them cannot be asked.
struct Asked {
    std::vector<std::string> addresses;
    std::optional<std::string> local;
};

Expected<Asked, std::string> addresses_to_ask(const InitOptions& options) {
    // With --only-scan the list starts empty and may stay so, when neither --scan nor --local adds
    // to it.
    Asked asked{options.only_scan ? std::vector<std::string>() : probe::default_addresses(), std::nullopt};
    std::vector<std::string> given = options.scan;
    if (options.local) {
        asked.local = address_of(*options.local);
        if (!asked.local) {
            return Unexpected{"--local " + *options.local + " names no host and port, e.g. http://127.0.0.1:11434"};
        }
        // The --local address joins the --scan ones, so it goes through the same checks and is
        // probed even with --only-scan.
        given.push_back(*asked.local);
    }
    for (const std::string& text : given) {
        const auto address = address_of(text);
        if (!address) {
            return Unexpected{text + " is no HOST:PORT"};
        }
        if (!on_this_machine(*address) && !options.online) {
            return Unexpected{*address + " is not on this machine: add --online to ask it"};
        }
        if (std::find(asked.addresses.begin(), asked.addresses.end(), *address) == asked.addresses.end()) {
            asked.addresses.push_back(*address);
        }
    }
    return asked;
}

// The local model: --local's server (else the first that serves a chat model), with --model (else
// its first chat model). A refusal's message when the one asked for is not there.
Expected<std::optional<setup::LocalChoice>, std::string> choose_local(const std::vector<probe::FoundServer>& servers,
                                                                    const InitOptions& options,
                                                                    const std::optional<std::string>& local_address) {
    const probe::FoundServer* chosen = nullptr;
    for (const probe::FoundServer& server : servers) {
        // With --local only the address counts, whatever the server serves. Without it, the null
        // test makes the first server with a chat model stick.
        if (local_address ? server.address == *local_address : chosen == nullptr && server.first_chat_model() != nullptr) {
            chosen = &server;
        }
    }
    if (local_address && chosen == nullptr) {
        // options.local can be read here because local_address is derived from it.
        return Unexpected{"no model server answers at " + *options.local};
    }
    if (chosen == nullptr) {
        if (options.model) {
            return Unexpected{"no model server on this machine serves " + *options.model};
        }
        // Finding no local model is no failure unless --model asked for one; the plan then goes on
        // with an empty choice.
        return std::optional<setup::LocalChoice>();
    }
    // The name must match exactly and is looked up on the chosen server alone, among its embedding
    // models too.
    if (options.model) {
        const bool held = std::any_of(chosen->models.begin(), chosen->models.end(),
                                      [&](const probe::LocalModel& model) { return model.name == *options.model; });
        if (!held) {
            return Unexpected{"the server at " + chosen->address + " holds no model " + *options.model + ": it has " +
                              models_text(*chosen)};
        }
        return std::optional<setup::LocalChoice>(setup::LocalChoice{*chosen, *options.model});
    }
    // A server picked by --local may have no chat model, and the choice is then empty.
    const probe::LocalModel* first = chosen->first_chat_model();
    return first != nullptr ? std::optional<setup::LocalChoice>(setup::LocalChoice{*chosen, first->name}) : std::nullopt;
}

// An upstream for each provider whose key is set; with --online, the models each lists.
void add_providers(InitPlan& plan, bool online) {
    std::vector<probe::FetchRequest> lists;
    for (const setup::Provider* provider : setup::providers_with_keys()) {
        // One upstream and, with --online, one request are added in each turn, so index i means
        // the same provider in both lists. The loop over the answers relies on this, and on
        // plan.upstreams being empty at the start.
        plan.upstreams.push_back({provider, std::nullopt});
        if (online) {
            lists.push_back(setup::model_list_request(*provider, std::getenv(std::string(provider->key_variable).c_str())));
        }
    }
    if (!online) {
        return;
    }
    using namespace std::chrono_literals;
    const std::vector<probe::Fetched> answers = probe::fetch_all(lists, {.connect = 5s, .answer = 10s, .run = 30s});
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (answers[i].status == 200) {
            plan.upstreams[i].models = probe::listed_model_names(answers[i].body);
            continue;
        }
        // A provider whose list fails keeps its upstream with models unset, and the command goes
        // on. Without a status there was no HTTP answer, so the error text is shown instead.
        std::fprintf(stderr, "tovarlen init: could not list the models of %s: %s\n",
                     std::string(plan.upstreams[i].provider->name).c_str(),
                     terminal_text(answers[i].status ? fmt::format("status {}", *answers[i].status) : answers[i].error)
                         .c_str());
    }
}

// Writes the plan's configuration (0600, its folder 0700) and says what was found and how to use it.
int write_plan(const InitPlan& plan, const InitOptions& options, const std::vector<std::string>& addresses) {
    const std::optional<std::string> path = options.output ? options.output : user_config_path();
    if (!path) {
        return refuse("neither XDG_CONFIG_HOME nor HOME is set: name the file with --output");
    }
    // A bare file name has no parent path, and there is then no folder to make.
    const std::string folder = std::filesystem::path(*path).parent_path().string();
    if (!folder.empty()) {
        if (auto made = storage::make_private_folder(folder); !made) {
            return refuse(made.error());
        }
    }
    auto written = storage::write_private_file(*path, setup::config_text(plan),
                                               options.force ? storage::Existing::Replace : storage::Existing::Keep);
    // What was found is printed even when the write failed, so a run stopped by an existing file
    // still shows its results.
    const std::string found = found_text(plan, addresses);
    std::fwrite(found.data(), 1, found.size(), stdout);
    if (!written) {
        if (written.error().exists) {
            return refuse(*path + " exists and is kept: `tovarlen init --force` replaces it");
        }
        return refuse(written.error().message);
    }
    const std::string done = "\nWrote " + *path + "\n\n" + setup::recipes_text(plan, *path);
    std::fwrite(done.data(), 1, done.size(), stdout);
    return 0;
}

}  // namespace

int run_init_command(const InitOptions& options) {
    // Options are checked before anything is probed, so a bad address is refused without a
    // connection being made.
    auto asked = addresses_to_ask(options);
    if (!asked) {
        return refuse(asked.error());
    }
    InitPlan plan;
    plan.servers = probe::find_servers(asked->addresses);
    auto local = choose_local(plan.servers, options, asked->local);
    if (!local) {
        return refuse(local.error());
    }
    plan.local = std::move(*local);
    add_providers(plan, options.online);
    // A port given with --port is taken as it is, without the test for being free that proxy_port
    // makes.
    const auto port = options.port ? options.port : proxy_port();
    if (!port) {
        return refuse("no free port from 8080 on for tovarlen to listen on");
    }
    plan.port = *port;
    return write_plan(plan, options, asked->addresses);
}

}  // namespace tovarlen
