// The entry point: command line, configuration, logging, the shared state, and serving until the
// process is killed. Start-up failures go to standard error; nothing else ends the process.

#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "error/error.hpp"
#include "http_server/listener.hpp"
#include "logging/log.hpp"
#include "server/app_state.hpp"
#include "server/router.hpp"

namespace {

using namespace tovarlen;

constexpr const char* kDescription =
    "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs";

struct Args {
    std::string config = "tovarlen.yaml";
    ConfigPathOrigin config_origin = ConfigPathOrigin::Default;
    std::optional<std::string> log_level;
};

// The parsed command line, or the exit status when the program is to end here (help, version,
// or a usage error already reported).
std::variant<Args, int> parse_command_line(int argc, char** argv) {
    CLI::App app{kDescription, "tovarlen"};
    Args args;
    app.add_option("-c,--config", args.config, "Configuration file path [default: tovarlen.yaml]")
        ->type_name("CONFIG")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app.add_option("-l,--log-level", args.log_level, "Log level (trace, debug, info, warn, error)")
        ->type_name("LOG_LEVEL")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app.set_version_flag("-V,--version", "tovarlen 0.1.0");
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& done) {
        return app.exit(done);  // help or version, printed on standard output
    } catch (const CLI::ParseError& error) {
        app.exit(error);  // the message and a hint, on standard error
        return 2;
    }
    if (app.count("--config") > 0) {
        args.config_origin = ConfigPathOrigin::CommandLine;
    }
    return args;
}

int fail(const std::string& diagnostic) {
    logging::flush();
    std::fprintf(stderr, "Error: %s\n", diagnostic.c_str());
    return 1;
}

// Every client connection and every back-end connection takes a descriptor; the usual soft limit
// of 1,024 is far below what the hard limit allows.
void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

bool no_color() {
    const char* value = std::getenv("NO_COLOR");
    return value != nullptr && value[0] != '\0';
}

int run(int argc, char** argv) {
    raise_open_file_limit();
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    std::optional<boost::asio::io_context> io;
    try {
        io.emplace(static_cast<int>(workers));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", error.what());
        return 1;
    }

    auto parsed = parse_command_line(argc, argv);
    if (const int* status = std::get_if<int>(&parsed)) {
        return *status;
    }
    const Args& args = std::get<Args>(parsed);

    auto loaded = Config::load(args.config, args.config_origin);
    if (!loaded) {
        return fail(loaded.error().debug());
    }
    Config config = std::move(loaded->config);

    auto installed = logging::install(args.log_level.value_or(config.logging.level), config.logging.file, no_color());
    if (!installed) {
        std::fprintf(stderr, "%s\n", installed.error().message.c_str());
        return 1;
    }
    for (const UpstreamConfig& upstream : config.upstreams) {
        if (upstream.api_key && !upstream.api_key->empty()) {
            logging::register_secret(*upstream.api_key);
        }
    }
    if (loaded->search_notice) {
        TOVARLEN_LOG_INFO("tovarlen::config", "{}", *loaded->search_notice);
    }
    TOVARLEN_LOG_INFO("tovarlen", "Starting TOVARLEN v0.1.0");
    TOVARLEN_LOG_INFO("tovarlen", "Configuration loaded from: {}", debug_quoted(loaded->path));
    for (const std::string& warning : loaded->warnings) {
        TOVARLEN_LOG_WARN("tovarlen::config", "{}", warning);
    }

    auto server = Server::create(*io, std::move(config));
    if (!server) {
        return fail(server.error().debug());
    }
    auto serving_state = server->state.clone(*io);
    if (!serving_state) {
        logging::flush();
        std::fprintf(stderr, "Failed to clone pipeline: %s\n", serving_state.error().debug().c_str());
        return 1;
    }
    auto state = std::make_shared<const AppState>(std::move(*serving_state));

    TOVARLEN_LOG_INFO("tovarlen::server", "Starting TOVARLEN proxy server on {}", server->address.display());
    auto listener = http_server::Listener::open(*io, server->address.ip, server->address.port);
    if (!listener) {
        return fail(Error::io(IoError::from_errno(listener.error().value())).debug());
    }
    const ServerConfig& limits = state->config.server;
    listener->start(std::make_shared<Router>(state, AccessPolicy::from(limits, server->address)),
                    http_server::ConnectionLimits{http_client::seconds_limit(limits.client_header_timeout_secs),
                                                  http_client::seconds_limit(limits.client_body_timeout_secs),
                                                  http_client::seconds_limit(limits.keepalive_timeout_secs)});

    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) {
        threads.emplace_back([&io] { io->run(); });
    }
    io->run();
    for (std::thread& thread : threads) {
        thread.join();
    }
    logging::flush();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return run(argc, argv);
}
