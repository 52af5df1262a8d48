// The entry point: command line, configuration, logging, the shared state, and serving until a
// signal stops it (see graceful_stop.hpp). Start-up failures go to standard error.

#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/app_state.hpp"
#include "app/error.hpp"
#include "config/api_keys.hpp"
#include "config/config.hpp"
#include "http_client/proxy_policy.hpp"
#include "http_server/listener.hpp"
#include "probe/ports.hpp"
#include "logging/log.hpp"
#include "main/doctor_command.hpp"
#include "main/graceful_stop.hpp"
#include "main/init_command.hpp"
#include "main/usage_command.hpp"
#include "runtime/workers.hpp"
#include "relay/curl_back_end.hpp"
#include "surface/router.hpp"
#include "surface/server.hpp"
#include "ui/dashboard_paths.hpp"

namespace {

using namespace tovarlen;

constexpr const char* kDescription =
    "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs";

// Written by hand beside the options declared in parse_command_line, so a change to a command or
// its flags has to be made here as well.
constexpr const char* kFooter = R"(Configuration:
  A file given with -c must exist. Without -c, the first that exists is read:
  ./tovarlen.yaml, ./config/default.yaml, then $XDG_CONFIG_HOME/tovarlen/config.yaml
  (~/.config/tovarlen/config.yaml when XDG_CONFIG_HOME is not set).

Endpoints:
  POST /v1/chat/completions   chat request, answered by the local model or a remote upstream
  POST /v1/messages           Anthropic-style Messages (and /count_tokens), relayed by model
  POST /v1/responses          OpenAI Responses (and the paths below it), relayed by model
  POST /v1/embeddings         embeddings, relayed by model
  POST /v1/completions        completions, relayed by model
  GET  /v1/models             the local model, then the models the upstreams list
  GET  /health                liveness: the service name and version
  GET  /stats                 request and token counters
  GET  /metrics               the same counters in the Prometheus text format

First run:
  tovarlen init [--scan HOST:PORT] [--local URL] [--model NAME] [--online] [-o PATH] [--force]
  finds the model servers on this machine and the provider keys in the environment, writes a
  configuration ($XDG_CONFIG_HOME/tovarlen/config.yaml) and prints how to point each agent at it.
  tovarlen doctor [--json] checks a configuration: the port, each back end, models, keys, ledger.

Usage and cost:
  tovarlen usage [--since 7d|2026-12-01] [--by day|model|route|endpoint] [--json] [--compare MODEL]
  reads the usage ledger (usage.dir, else $XDG_STATE_HOME/tovarlen or ~/.local/state/tovarlen).

Example:
  tovarlen init && tovarlen doctor
  tovarlen -c ~/.config/tovarlen/config.yaml -l info,tovarlen::server=debug
  curl http://127.0.0.1:8080/health
  tovarlen usage --since 7d --by model)";

// What parse_command_line hands to run. At most the chosen command's options are set; when all
// three are empty the program serves.
struct Args {
    std::string config = "tovarlen.yaml";
    // Tells Config::load whether the path was typed by the user or is the default, since only a
    // path given with -c must exist.
    ConfigPathOrigin config_origin = ConfigPathOrigin::Default;
    std::optional<std::string> log_level;
    // A command rather than serving.
    std::optional<UsageOptions> usage;
    std::optional<InitOptions> init;
    std::optional<DoctorOptions> doctor;
};

// The parsed command line, or the exit status when the program is to end here (help, version,
// or a usage error already reported).
std::variant<Args, int> parse_command_line(int argc, char** argv) {
    // CLI11 writes the parsed values straight into args and the local option structs through
    // references, so these have to live until app.parse returns. The structs are copied or moved
    // into args only afterwards, and only for the command that was named.
    CLI::App app{kDescription, "tovarlen"};
    Args args;
    // The Throw policy makes a second -c a usage error instead of letting one of the two win
    // unnoticed. The log level below follows the same rule.
    app.add_option("-c,--config", args.config, "Configuration file path [default: tovarlen.yaml]")
        ->type_name("CONFIG")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app.add_option("-l,--log-level", args.log_level, "Log level (trace, debug, info, warn, error)")
        ->type_name("LOG_LEVEL")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app.set_version_flag("-V,--version", "tovarlen " TOVARLEN_VERSION);
    app.footer(kFooter);
    UsageOptions usage;
    CLI::App* usage_command =
        app.add_subcommand("usage", "Requests, tokens and cost from the usage ledger, as a table with a total row");
    usage_command->add_option("--since", usage.since, "From this day on: a number of days (7d) or a date (2026-12-01)")
        ->type_name("SINCE");
    usage_command->add_option("--by", usage.by, "Group by day, model, route or endpoint [default: model]")
        ->type_name("GROUP");
    usage_command->add_flag("--json", usage.json, "JSON for scripts instead of the table");
    usage_command->add_option("--compare", usage.compare,
                              "What the local model's answers would have cost at this priced model's prices")
        ->type_name("MODEL");
    usage_command->fallthrough();  // -c after the word `usage` too
    InitOptions init;
    CLI::App* init_command = app.add_subcommand(
        "init", "Find the model servers here and the provider keys in the environment, and write a configuration");
    init_command->add_option("-o,--output", init.output, "The file to write [default: the per-user configuration file]")
        ->type_name("PATH");
    init_command->add_flag("--force", init.force, "Replace the file if it is there");
    init_command->add_option("--scan", init.scan, "Ask this address too (repeatable)")->type_name("HOST:PORT");
    init_command->add_flag("--only-scan", init.only_scan, "Ask only the --scan addresses, not the usual ports");
    // The range check refuses 0, which would otherwise ask the system for an arbitrary port.
    // Leaving the option out keeps init.port empty, and run_init_command then looks for a port
    // itself.
    init_command->add_option("--port", init.port, "The port tovarlen listens on [default: 8080, else the next free]")
        ->type_name("PORT")
        ->check(CLI::Range(1, 65535));
    init_command->add_option("--local", init.local, "The local model server to use, rather than the first found")
        ->type_name("URL");
    init_command->add_option("--model", init.model, "The local model to use, rather than the server's first")
        ->type_name("NAME");
    init_command->add_flag("--online", init.online,
                           "Ask off this machine too: list the models of the providers whose keys are set");
    DoctorOptions doctor;
    CLI::App* doctor_command =
        app.add_subcommand("doctor", "Check the configuration: the port, each back end, its models and protocols, keys");
    doctor_command->add_flag("--json", doctor.json, "JSON for scripts instead of lines");
    doctor_command->fallthrough();
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& done) {
        return app.exit(done);  // help or version, printed on standard output
    } catch (const CLI::ParseError& error) {
        // The status CLI11 returns is dropped for a fixed 2, the same status run_usage_command
        // gives for a bad option value.
        app.exit(error);  // the message and a hint, on standard error
        return 2;
    }
    // The path itself cannot show this, as `-c tovarlen.yaml` gives the same text as the default;
    // the number of uses can.
    if (app.count("--config") > 0) {
        args.config_origin = ConfigPathOrigin::CommandLine;
    }
    // Each command's options are kept only if its word was on the command line, and run tests for
    // their presence to pick the command.
    if (usage_command->parsed()) {
        args.usage = std::move(usage);
    }
    if (init_command->parsed()) {
        args.init = std::move(init);
    }
    if (doctor_command->parsed()) {
        args.doctor = doctor;
    }
    return args;
}

// Why the port could not be opened: for a port already in use, one line naming the address, the
// file to change and a free address to put there; any other failure as the operating system's error.
std::string listen_failure(const BindAddress& address, const boost::system::error_code& error,
                           const std::string& config_path) {
    // Only an address in use has advice worth giving. Other failures, such as a refused
    // permission, keep the system's own error.
    if (error != boost::system::errc::address_in_use) {
        return Error::io(IoError::from_errno(error.value())).debug();
    }
    const std::uint16_t avoid[] = {address.port};
    // The suggestion stays on the same IP and starts one port higher: with 8080 taken, the search
    // begins at 8081. If nothing is free the message ends without an example.
    const auto free = probe::free_port_from(address.ip, address.port + 1, avoid);
    return address.display() + " is already in use by another program (`tovarlen doctor` tells whether it is "
           "tovarlen): stop it, or set server.bind in " + config_path + " to a free address" +
           (free ? ", e.g. " + BindAddress{address.ip, *free, address.is_v6}.display() : std::string());
}

// Flushes the log first, so the lines that led up to the failure are out before the error. It is
// also called before start_logging has run, so logging::flush has to cope with logging that is not
// installed.
int fail(const std::string& diagnostic) {
    logging::flush();
    std::fprintf(stderr, "Error: %s\n", diagnostic.c_str());
    return 1;
}

// Every client connection and every back-end connection takes a descriptor; the usual soft limit
// of 1,024 is far below what the hard limit allows.
void raise_open_file_limit() {
    rlimit limit{};
    // Raising the soft limit up to the hard one needs no privilege. A failure of either call is
    // ignored, and the program goes on with the limit it has.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// An empty NO_COLOR counts as not set, as the convention for this variable has it.
bool no_color() {
    const char* value = std::getenv("NO_COLOR");
    return value != nullptr && value[0] != '\0';
}

// Each worker's router, with its own outbound client and counter shard, serving the worker's set of
// connections.
Expected<std::vector<http_server::ServingWorker>, Error> build_workers(
    runtime::Workers& workers, const std::shared_ptr<const AppState>& state, const AccessPolicy& access,
    std::vector<std::unique_ptr<http_server::ConnectionSet>>& connections) {
    // Entry i belongs to worker i throughout: its io context, its counter shard, its ledger shard
    // and its connection set. A worker therefore counts into its own shard and not into one shared
    // with the others.
    std::vector<http_server::ServingWorker> serving;
    for (unsigned i = 0; i < workers.size(); ++i) {
        // A client that cannot be created ends the whole start-up as a configuration error, since
        // its settings come from the server section. The workers built so far are dropped with the
        // local vector.
        auto client = http_client::HttpClient::create(workers.io(i), outbound_client_settings(state->config.server));
        if (!client) {
            return Unexpected{Error::config(ConfigError::validation(client.error().display()))};
        }
        // Null when the state has no ledger, so the Router has to accept a null shard.
        Ledger::Shard* ledger = state->ledger ? &state->ledger->shard(i) : nullptr;
        // The sets are held by unique_ptr because the Router keeps a raw pointer to its own: the
        // vector may move its elements as it grows, but the sets stay where they are. The caller
        // owns the vector and must keep it longer than the routers.
        connections.push_back(std::make_unique<http_server::ConnectionSet>());
        serving.push_back({workers.io(i),
                           std::make_shared<Router>(state, std::make_unique<CurlBackEnd>(std::move(*client)),
                                                    state->counters->shard(i), ledger, access, connections.back().get()),
                           *connections.back()});
    }
    return serving;
}

// The values are filled in by position, so their order has to follow the fields of
// ConnectionLimits. The last is twice the configured body limit: a limit of 10 MiB gives 20 MiB.
http_server::ConnectionLimits connection_limits(const ServerConfig& server) {
    return {http_client::seconds_limit(server.client_header_timeout_secs),
            http_client::seconds_limit(server.client_body_timeout_secs),
            http_client::seconds_limit(server.keepalive_timeout_secs), 2 * server.max_request_body_bytes()};
}

// Installs logging for serving and writes the start-up lines; the message when it cannot be.
std::optional<std::string> start_logging(const Args& args, const LoadedConfig& loaded, const Config& config) {
    // A level given with -l wins over the one in the configuration file.
    auto installed = logging::install(args.log_level.value_or(config.logging.level), config.logging.file, no_color());
    // Without logging there is nowhere to log the failure, so the message goes back to run, which
    // prints it on standard error.
    if (!installed) {
        return installed.error().message;
    }
    // Keys and proxy credentials are registered before the first start-up line, so that no line is
    // written while the log does not yet know them. The keys must already be resolved, which is
    // why run calls resolve_api_keys first.
    for (const UpstreamConfig& upstream : config.upstreams) {
        if (upstream.api_key && !upstream.api_key->empty()) {
            logging::register_secret(*upstream.api_key);
        }
    }
    for (std::string& credential : http_client::proxy_credentials_from_environment()) {
        logging::register_url_credential(std::move(credential));
    }
    if (loaded.search_notice) {
        TOVARLEN_LOG_INFO("tovarlen::config", "{}", *loaded.search_notice);
    }
    TOVARLEN_LOG_INFO("tovarlen", "Starting TOVARLEN v" TOVARLEN_VERSION);
    TOVARLEN_LOG_INFO("tovarlen", "Configuration loaded from: {}", debug_quoted(loaded.path));
    for (const std::string& warning : loaded.warnings) {
        TOVARLEN_LOG_WARN("tovarlen::config", "{}", warning);
    }
    return std::nullopt;
}

// Builds the server and serves until a signal stops it; the exit status.
int serve(runtime::Workers& workers, Config config, const std::string& config_path) {
    // The worker count must be final here, as the state it builds has to hold a counter shard for
    // each index that build_workers asks for.
    auto server = Server::create(std::move(config), workers.size(), config_path);
    if (!server) {
        return fail(server.error().debug());
    }
    auto state = std::make_shared<const AppState>(server->state.clone());
    // Declared before the listener, and so destroyed after it: the routers handed to the listener
    // point into these sets.
    std::vector<std::unique_ptr<http_server::ConnectionSet>> connections;
    auto serving = build_workers(workers, state, AccessPolicy::from(state->config.server, server->address), connections);
    if (!serving) {
        return fail(serving.error().debug());
    }
    TOVARLEN_LOG_INFO("tovarlen::server", "Starting TOVARLEN proxy server on {}", server->address.display());
    // Signals are caught before the port opens: a stop asked for as soon as connections are taken
    // is a graceful one too.
    std::optional<http_server::Listener> listener;
    std::vector<http_server::ConnectionSet*> sets;
    for (const auto& set : connections) {
        sets.push_back(set.get());
    }
    // Captures listener and state by reference, which holds because both stay in this function's
    // frame while workers.run is running. The listener is still empty when the handler is
    // registered, hence the test.
    const auto stop_taking_work = [&listener, &state] {
        if (listener) {
            listener->stop_accepting();
        }
        if (state->dashboard) {
            state->dashboard->feed.close();  // its pages' feeds end rather than hold the stop
        }
    };
    stop_gracefully_on_signal(workers, stop_taking_work, std::move(sets),
                              std::chrono::duration_cast<std::chrono::seconds>(
                                  http_client::seconds_limit(state->config.server.shutdown_grace_secs)));
    // The port is opened on the first worker's io context; accepted connections go to the workers
    // passed to start.
    auto opened = http_server::Listener::open(workers.io(0), server->address.ip, server->address.port);
    if (!opened) {
        return fail(listen_failure(server->address, opened.error(), config_path));
    }
    listener.emplace(std::move(*opened));
    if (state->dashboard) {
        TOVARLEN_LOG_INFO("tovarlen::server", "Dashboard at http://{}/ui", server->address.display());
    }
    // Hands over the routers, so serving must not be used after this line.
    listener->start(std::move(*serving), connection_limits(state->config.server));
    // Blocks until the workers have stopped. The clean-up below depends on that: closing the
    // ledger earlier could lose entries of exchanges still running.
    workers.run();
    ui::stop_reading_files();
    // Every exchange has ended: its ledger line is in a worker's batch, its log lines in the log.
    if (state->ledger) {
        state->ledger->close();
    }
    // Comes last so that lines logged during the clean-up are written too.
    logging::flush();
    return 0;
}

int run(int argc, char** argv) {
    // Done first, before any worker or connection takes a descriptor.
    raise_open_file_limit();
    // A reader of standard output that goes away must not end the process: the write fails instead.
    std::signal(SIGPIPE, SIG_IGN);
    std::optional<runtime::Workers> workers;
    try {
        // hardware_concurrency may return 0 when the count is unknown, and max turns that into one
        // worker.
        workers.emplace(std::max(1u, std::thread::hardware_concurrency()));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", error.what());
        return 1;
    }
    auto parsed = parse_command_line(argc, argv);
    if (const int* status = std::get_if<int>(&parsed)) {
        return *status;
    }
    const Args& args = std::get<Args>(parsed);
    // Runs before Config::load, because init writes the configuration and must work where none
    // exists yet.
    if (args.init) {
        return run_init_command(*args.init);
    }
    auto loaded = Config::load(args.config, args.config_origin);
    // Comes before the test of loaded, so that doctor also receives a failed load and can report
    // on it.
    if (args.doctor) {
        return run_doctor_command(*args.doctor, loaded);
    }
    if (!loaded) {
        return fail(loaded.error().debug());
    }
    // Needs the configuration but no provider keys, so it works even where resolving them would
    // fail.
    if (args.usage) {
        return run_usage_command(*args.usage, loaded->config, loaded->path);
    }
    // Only the config member is moved out; the path, the warnings and the search notice in loaded
    // are still read below.
    Config config = std::move(loaded->config);
    if (auto keys = resolve_api_keys(config); !keys) {
        return fail(keys.error().debug());
    }
    if (auto failure = start_logging(args, *loaded, config)) {
        std::fprintf(stderr, "%s\n", failure->c_str());
        return 1;
    }
    // 0 keeps the number chosen from the hardware. On a machine with 8 threads, a setting of 4
    // replaces the set with one of 4, while 0 or 8 leaves it alone. This has to happen before
    // serve, which ties io contexts and shards to the set it is given.
    if (config.server.workers != 0 && config.server.workers != workers->size()) {
        workers.emplace(static_cast<unsigned>(config.server.workers));
    }
    return serve(*workers, std::move(config), loaded->path);
}

}  // namespace

int main(int argc, char** argv) {
    return run(argc, argv);
}
