/*
 * Finds, reads, decodes and checks the YAML configuration, and works out where the user's
 * configuration and the usage data live. Config::load picks the first candidate that exists and
 * hands it to read_and_check, which reads the bytes, demands UTF-8 and passes the text to
 * parse_and_check; Config::parse enters at that last step. The checks need a fully decoded Config
 * and stop at the first fault, so a returned Config has passed them all. Failures travel back as a
 * ConfigError, while oddities that do not prevent loading become warnings, which only Config::load
 * gathers.
 */
#include <sys/stat.h>
#include <unistd.h>
#include <pwd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "config/api_keys.hpp"
#include "config/config.hpp"
#include "config/config_decode.hpp"
#include "types/endpoint.hpp"
#include "config/yaml_document.hpp"
#include "text/utf8.hpp"

namespace tovarlen {
namespace {

constexpr const char* kDefaultConfigPath = "config/default.yaml";

// A directory counts as existing too; read_file then reports why it cannot be used. Any failure of
// stat counts as absent.
bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;  // follows symbolic links
}

// An empty HOME is treated like an unset one and the password database is asked instead. Its entry
// lies in storage that a later call may overwrite, so the path is copied at once.
std::optional<std::string> home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::string(home);
    }
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return std::string(entry->pw_dir);
    }
    return std::nullopt;
}

// Larger files are no configuration; the limit keeps /dev/zero and its like from filling memory.
constexpr off_t kMaxConfigBytes = 16 * 1024 * 1024;

// Type and size are taken from the open descriptor, not from the path, so they describe the very
// file that is read even if the path is replaced meanwhile. Every return after a successful open
// closes the descriptor first.
Expected<std::string, IoError> read_file(const std::string& path) {
    // Opened without blocking, so that a FIFO cannot hold start-up until a writer comes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return Unexpected{IoError::from_errno(errno)};
    }
    struct stat info {};
    // Directories are let through here so that the read below reports the system's own error for
    // them. The limit is inclusive: a file of exactly 16777216 bytes is accepted, one byte more is
    // refused.
    if (::fstat(fd, &info) != 0 || (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) ||
        info.st_size > kMaxConfigBytes) {
        const bool regular = S_ISREG(info.st_mode);
        ::close(fd);
        return Unexpected{IoError::custom(
            "InvalidInput", debug_quoted(path) + (regular ? " is larger than 16 MiB" : " is not a regular file"))};
    }
    std::string text;
    char buffer[64 * 1024];
    while (true) {
        // One read may return less than the buffer holds, so only a result of 0 ends the loop; an
        // interrupted call is simply repeated.
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // The error number is saved before close, which may overwrite errno.
        if (got < 0) {
            // A directory opens but fails on the first read.
            const int error = errno;
            ::close(fd);
            return Unexpected{IoError::from_errno(error)};
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        // The size seen by fstat is only a snapshot, so the limit is applied again to what has
        // arrived. Checking after each append lets the text pass the limit by at most one 64 KiB
        // buffer.
        if (text.size() > static_cast<std::size_t>(kMaxConfigBytes)) {  // a file that grows while read
            ::close(fd);
            return Unexpected{IoError::custom("InvalidInput", debug_quoted(path) + " is larger than 16 MiB")};
        }
    }
    ::close(fd);
    return text;
}

// The settings of the single sections.
std::optional<std::string> sections_fault(const Config& config) {
    if (config.server.bind.empty()) {
        return "server.bind must not be empty";
    }
    if (config.server.workers > 64) {
        return "server.workers must be between 0 (one per processor) and 64";
    }
    if (config.server.max_request_body_mib < 1 || config.server.max_request_body_mib > 1024) {
        return "server.max_request_body_mib must be between 1 and 1024";
    }
    if (config.llm.endpoint.empty()) {
        return "llm.endpoint must not be empty";
    }
    // Both ends are allowed: 0.0 and 1.0 pass.
    if (config.routing.confidence_threshold < 0.0f || config.routing.confidence_threshold > 1.0f) {
        return "routing.confidence_threshold must be between 0.0 and 1.0";
    }
    if (config.image_pipeline.max_dimension == 0) {
        return "image_pipeline.max_dimension must be greater than 0";
    }
    if (config.image_pipeline.jpeg_quality == 0 || config.image_pipeline.jpeg_quality > 100) {
        return "image_pipeline.jpeg_quality must be between 1 and 100";
    }
    return std::nullopt;
}

// The lists of patterns and models, and the settings of failover and the ledger.
std::optional<std::string> lists_fault(const Config& config) {
    // Entries are numbered from 0 in the messages, so an empty match in the second alias is
    // reported as aliases[1].match.
    for (std::size_t i = 0; i < config.aliases.size(); ++i) {
        const AliasConfig& alias = config.aliases[i];
        if (alias.match.empty()) {
            return "aliases[" + std::to_string(i) + "].match must not be empty";
        }
        if (alias.model.empty()) {
            return "aliases[" + std::to_string(i) + "].model must not be empty";
        }
    }
    for (std::size_t i = 0; i < config.prices.size(); ++i) {
        if (config.prices[i].match.empty()) {
            return "prices[" + std::to_string(i) + "].match must not be empty";
        }
    }
    for (std::size_t i = 0; i < config.fallbacks.size(); ++i) {
        const FallbackConfig& fallback = config.fallbacks[i];
        if (fallback.match.empty()) {
            return "fallbacks[" + std::to_string(i) + "].match must not be empty";
        }
        if (fallback.models.empty() ||
            std::any_of(fallback.models.begin(), fallback.models.end(), [](const std::string& m) { return m.empty(); })) {
            return "fallbacks[" + std::to_string(i) + "].models must list at least one model, none of them empty";
        }
    }
    // An absent retries section is no fault; attempts_per_candidate then chooses the number.
    if (config.retries && (config.retries->attempts < 1 || config.retries->attempts > 10)) {
        return "retries.attempts must be between 1 and 10";
    }
    if (config.health.failures < 1) {
        return "health.failures must be at least 1";
    }
    // An absent dir is fine, since usage_directory then derives one. An empty one is refused
    // because joining it to the configuration's path would yield the configuration's own folder.
    if (config.usage.dir && config.usage.dir->empty()) {
        return "usage.dir must not be empty";
    }
    return std::nullopt;
}

// What is wrong with a back end's list of protocols, if anything.
std::optional<std::string> protocols_fault(const std::optional<std::vector<std::string>>& protocols) {
    // No list at all is valid, unlike a list with nothing in it.
    if (!protocols) {
        return std::nullopt;
    }
    if (protocols->empty()) {
        return std::string(" must list at least one protocol");
    }
    for (const std::string& name : *protocols) {
        if (!protocol_named(name)) {
            return ": unknown protocol '" + name + "' (chat, messages, responses, embeddings or completions)";
        }
    }
    return std::nullopt;
}

// The local model's protocols and each upstream.
std::optional<std::string> back_ends_fault(const Config& config) {
    if (auto fault = protocols_fault(config.llm.protocols)) {
        return "llm.protocols" + *fault;
    }
    // One set spans all upstreams, so a model may appear once in the whole configuration; naming
    // it twice within a single upstream fails as well.
    std::set<std::string, std::less<>> mapped_models;
    for (const UpstreamConfig& upstream : config.upstreams) {
        if (upstream.url.empty()) {
            return "upstreams[" + upstream.name + "] url must not be empty";
        }
        if (upstream.api_key && upstream.api_key_env) {
            return "upstreams[" + upstream.name + "] gives both api_key and api_key_env: keep one (api_key_env keeps "
                   "the key out of this file)";
        }
        if (upstream.api_key_env && !is_environment_name(*upstream.api_key_env)) {
            return "upstreams[" + upstream.name + "].api_key_env must name an environment variable (letters, digits "
                   "and _, not starting with a digit)";
        }
        if (auto fault = protocols_fault(upstream.protocols)) {
            return "upstreams[" + upstream.name + "].protocols" + *fault;
        }
        const auto& listed = upstream.protocols;
        // Only a list that names messages outright requires the anthropic_url; an upstream without
        // a list is not held to it.
        if (listed && !upstream.anthropic_url && std::find(listed->begin(), listed->end(), "messages") != listed->end()) {
            return "upstreams[" + upstream.name + "].protocols lists messages, which needs an anthropic_url";
        }
        for (const std::string& model : upstream.models) {
            if (!mapped_models.insert(model).second) {
                return "upstreams: model '" + model + "' is mapped to multiple upstreams";
            }
        }
    }
    return std::nullopt;
}

// The first check the configuration fails, in the order of its sections.
std::optional<std::string> first_failed_check(const Config& config) {
    // The functions are tried in turn and the first fault is returned, so a configuration with
    // several faults shows them one at a time. A further check needs the same signature to join
    // this list.
    for (const auto check : {&sections_fault, &lists_fault, &back_ends_fault}) {
        if (std::optional<std::string> fault = check(config)) {
            return fault;
        }
    }
    return std::nullopt;
}

// Text and files share this path and so meet the same rules. Each stage needs the result of the
// one before: a syntax error becomes a parse error, a decoding error is passed on as it is, and a
// failed check becomes a validation error.
Expected<DecodedConfig, ConfigError> parse_and_check(std::string_view text) {
    auto document = yaml::parse_document(text);
    if (!document) {
        return Unexpected{ConfigError::parse(std::move(document).error())};
    }
    auto decoded = decode_config(*document);
    if (!decoded) {
        return decoded;
    }
    if (auto failed = first_failed_check(decoded->config)) {
        return Unexpected{ConfigError::validation(std::move(*failed))};
    }
    return decoded;
}

Expected<DecodedConfig, ConfigError> read_and_check(const std::string& path) {
    auto text = read_file(path);
    if (!text) {
        return Unexpected{ConfigError::file_read(std::move(text).error())};
    }
    // Checked before the parser sees the text, and reported as a failure to read the file.
    // Config::parse does not come through here.
    if (!is_valid_utf8(*text)) {
        return Unexpected{ConfigError::file_read(IoError::custom("InvalidData", "stream did not contain valid UTF-8"))};
    }
    return parse_and_check(*text);
}

// A base URL ending in "/" is joined as it is and yields a "//chat/completions" path.
void note_trailing_slash(std::vector<std::string>& warnings, const std::string& key, const std::string& url,
                         std::string_view path = "/chat/completions") {
    // Only a warning: the URL stays as configured. With a base ending in "/v1/", the message shows
    // a path of "/v1//chat/completions".
    if (url.ends_with('/')) {
        warnings.push_back(key + " ends in \"/\": requests go to " + debug_quoted(url + std::string(path)));
    }
}

// Moves the unknown keys out of the decoded result, so a second call would no longer find them.
// The configuration itself is only read and can still be moved out afterwards.
std::vector<std::string> warnings_of(DecodedConfig& decoded) {
    std::vector<std::string> warnings = std::move(decoded.unknown_keys);
    const Config& config = decoded.config;
    note_trailing_slash(warnings, "server.upstream_url", config.server.upstream_url);
    note_trailing_slash(warnings, "server.anthropic_upstream_url", config.server.anthropic_upstream_url,
                        "/v1/messages");
    for (const UpstreamConfig& upstream : config.upstreams) {
        note_trailing_slash(warnings, "upstreams[" + upstream.name + "].url", upstream.url);
        if (upstream.anthropic_url) {
            note_trailing_slash(warnings, "upstreams[" + upstream.name + "].anthropic_url", *upstream.anthropic_url,
                                "/v1/messages");
        }
    }
    if (config.llm.base_url) {
        note_trailing_slash(warnings, "llm.base_url", *config.llm.base_url, "/messages");
    } else if (!config.llm.effective_base_url()) {
        warnings.push_back("llm.base_url is not set and llm.endpoint does not end in \"/chat/completions\": "
                           "requests for the local model on /v1/messages, /v1/responses, /v1/embeddings and "
                           "/v1/completions are refused until llm.base_url is set");
    }
    return warnings;
}

ConfigError not_found(const std::string& path) {
    return ConfigError::not_found("Configuration file not found: " + debug_quoted(path) +
                                  ". Create one from config/default.yaml");
}

}  // namespace

// Explicit retries win. Without them, failover uses the default of RetriesConfig, and with
// failover off each candidate gets a single attempt.
std::uint64_t Config::attempts_per_candidate() const noexcept {
    if (retries) {
        return retries->attempts;
    }
    return failover_enabled() ? RetriesConfig{}.attempts : 1;
}

std::optional<std::string> user_config_path() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute path is accepted, as the XDG rules ask; a relative or empty value is
    // ignored and the home directory used instead.
    if (xdg != nullptr && xdg[0] == '/') {
        return std::string(xdg) + "/tovarlen/config.yaml";
    }
    if (auto home = home_directory()) {
        return *home + "/.config/tovarlen/config.yaml";
    }
    return std::nullopt;
}

// A configured dir comes first, then XDG_STATE_HOME if absolute, then the home directory.
std::string usage_directory(const UsageConfig& usage, const std::string& config_path) {
    if (usage.dir) {
        if (usage.dir->starts_with('/')) {
            return *usage.dir;
        }
        // A relative dir is taken from the configuration file's folder, not the working directory:
        // "conf/my.yaml" with dir "usage" gives "conf/usage". The substring keeps the slash. A
        // configuration path without a slash leaves dir as it is.
        const std::size_t slash = config_path.rfind('/');
        return slash == std::string::npos ? *usage.dir : config_path.substr(0, slash + 1) + *usage.dir;
    }
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        return std::string(state) + "/tovarlen";
    }
    // With no home directory known, the result is relative to the working directory.
    return home_directory().value_or(".") + "/.local/state/tovarlen";
}

// An explicit base_url wins; otherwise the base is the endpoint without its chat path, so
// "host/v1/chat/completions" gives "host/v1".
std::optional<std::string> LlmConfig::effective_base_url() const {
    if (base_url) {
        return base_url;
    }
    constexpr std::string_view kChatPath = "/chat/completions";
    // The length must be strictly greater, or an endpoint made of the suffix alone would give an
    // empty base.
    if (endpoint.size() > kChatPath.size() && endpoint.ends_with(kChatPath)) {
        return endpoint.substr(0, endpoint.size() - kChatPath.size());
    }
    return std::nullopt;
}

// Unknown keys are dropped here without a word; a caller who wants them as warnings needs load.
Expected<Config, ConfigError> Config::parse(std::string_view text) {
    auto decoded = parse_and_check(text);
    if (!decoded) {
        return Unexpected{std::move(decoded).error()};
    }
    return std::move(decoded->config);
}

// Reads exactly this path, with no search for another file and no warnings.
Expected<Config, ConfigError> Config::load_from_file(const std::string& path) {
    auto decoded = read_and_check(path);
    if (!decoded) {
        return Unexpected{std::move(decoded).error()};
    }
    return std::move(decoded->config);
}

// The notice is set only when a file other than the requested one is used. A path from the command
// line ends the search at once if it does not exist; otherwise the default file is tried, then the
// user's.
Expected<LoadedConfig, ConfigError> Config::load(const std::string& path, ConfigPathOrigin origin) {
    std::string chosen;
    std::optional<std::string> notice;
    if (exists(path)) {
        chosen = path;
    } else if (origin == ConfigPathOrigin::CommandLine) {
        // A file the user named is not silently replaced by another one.
        return Unexpected{not_found(path)};
    } else if (exists(kDefaultConfigPath)) {
        chosen = kDefaultConfigPath;
        notice = "Using default configuration from: " + debug_quoted(chosen);
    } else if (auto user_path = user_config_path(); user_path && exists(*user_path)) {
        chosen = *user_path;
        notice = "Using user configuration from: " + debug_quoted(chosen);
    } else {
        return Unexpected{not_found(path)};
    }
    // The choice is final: a chosen file that cannot be read or fails a check is an error, and the
    // next candidate is not tried.
    auto decoded = read_and_check(chosen);
    if (!decoded) {
        return Unexpected{std::move(decoded).error()};
    }
    // Must come before the return below, which moves the configuration away.
    std::vector<std::string> warnings = warnings_of(*decoded);
    return LoadedConfig{std::move(decoded->config), std::move(chosen), std::move(notice), std::move(warnings)};
}

}  // namespace tovarlen
