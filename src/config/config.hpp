#pragma once

// The configuration file in memory: its sections with their defaults. A plain value, loaded once
// at start and never changed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_error.hpp"
#include "error/expected.hpp"

namespace tovarlen {

inline constexpr std::string_view kDefaultUpstreamUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kDefaultAnthropicUpstreamUrl = "https://api.anthropic.com";

struct ServerConfig {
    std::string bind = "127.0.0.1:8080";
    std::string upstream_url = std::string(kDefaultUpstreamUrl);
    // Where Messages requests for models no upstream lists go ("/v1/messages" is added).
    std::string anthropic_upstream_url = std::string(kDefaultAnthropicUpstreamUrl);
    std::uint64_t upstream_timeout_secs = 120;
    bool sanitize_tools = false;
    // Origins of web pages allowed besides the machine's own ("*": every origin).
    std::vector<std::string> allowed_origins;
    // Host names a loopback-bound server answers to besides the loopback ones.
    std::vector<std::string> allowed_hosts;
    // Limits on clients, in seconds: the whole request head, each silence while a body is read or
    // an answer written, and an idle connection between requests.
    std::uint64_t client_header_timeout_secs = 60;
    std::uint64_t client_body_timeout_secs = 60;
    std::uint64_t keepalive_timeout_secs = 75;
    // The largest request body a POST endpoint takes, in MiB (1 to 1024).
    std::uint64_t max_request_body_mib = 32;
    // On SIGTERM or SIGINT, how long exchanges under way may take to end before they are cut.
    std::uint64_t shutdown_grace_secs = 10;
    // With failover configured: how long a remote back end may take to start its answer (its head,
    // and for a stream its first body bytes) before the next attempt is made instead.
    std::uint64_t first_byte_timeout_secs = 30;
    // Worker threads, each serving its own connections; 0: one per processor.
    std::uint64_t workers = 0;

    std::size_t max_request_body_bytes() const noexcept {
        return static_cast<std::size_t>(max_request_body_mib) * 1024 * 1024;
    }

    bool operator==(const ServerConfig&) const = default;
};

struct LlmConfig {
    std::string endpoint = "http://localhost:8081/v1/chat/completions";
    // The local server's base URL for the other endpoints ("/messages", "/responses", ... added);
    // by default the endpoint less its "/chat/completions".
    std::optional<std::string> base_url;
    std::string model = "qwen2-vl-7b-instruct-q4_k_m";
    std::uint64_t max_context = 8192;
    float temperature = 0.1f;
    float top_p = 0.9f;
    std::uint32_t top_k = 40;
    float repeat_penalty = 1.1f;
    std::uint64_t timeout_secs = 30;
    // With failover configured: the local model's first-byte limit (see the server's); longer,
    // since it may read a long prompt before it answers.
    std::uint64_t first_byte_timeout_secs = 60;
    // The protocols the local model server speaks (see kProtocols): by default all of them.
    std::optional<std::vector<std::string>> protocols;

    bool operator==(const LlmConfig&) const = default;

    // base_url, else the endpoint less a trailing "/chat/completions"; none when neither is there.
    std::optional<std::string> effective_base_url() const;
};

struct RoutingConfig {
    std::vector<std::string> local_only_intents;
    std::vector<std::string> remote_only_intents;
    std::vector<std::string> fast_local_intents = {"SHELL", "META"};
    float confidence_threshold = 0.8f;
    bool uncertain_fallback_to_remote = true;

    bool operator==(const RoutingConfig&) const = default;
};

struct TextCompressionConfig {
    std::uint64_t max_files_in_listing = 20;
    std::uint64_t max_lines_per_file = 50;
    std::uint64_t max_diff_hunks = 10;
    bool include_file_sizes = true;
    bool include_timestamps = false;

    bool operator==(const TextCompressionConfig&) const = default;
};

struct ImagePipelineConfig {
    bool enabled = true;
    std::uint32_t max_dimension = 1024;
    std::uint8_t jpeg_quality = 75;
    bool strip_metadata = true;
    std::string ocr_engine = "tesseract";
    float ocr_fallback_threshold = 0.3f;
    std::uint32_t vision_caption_max_tokens = 128;
    bool drop_decorative = true;
    std::vector<std::string> allowed_extensions = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
    std::vector<std::string> ignored_directories = {"assets", "icons", "images", "img", "static", "public"};

    bool operator==(const ImagePipelineConfig&) const = default;
};

struct ToolExecutionConfig {
    bool enabled = true;
    std::vector<std::string> allowed_commands = {"ls",  "find", "grep", "wc",     "cat",   "head",
                                                 "tail", "git", "dotnet", "cargo", "npm"};
    std::uint64_t command_timeout_sec = 30;
    std::uint64_t max_output_bytes = 65536;
    // "rm" when the whole section is missing; a section given without this key leaves it empty.
    std::vector<std::string> require_confirmation_for = {"rm"};

    bool operator==(const ToolExecutionConfig&) const = default;
};

struct CacheConfig {
    bool enabled = true;
    std::uint64_t ttl_minutes = 60;
    float similarity_threshold = 0.92f;
    bool image_hash_cache = true;
    std::string cache_dir = ".cache/tovarlen";

    bool operator==(const CacheConfig&) const = default;
};

struct LoggingConfig {
    std::string level = "info";
    std::string format = "pretty";
    std::optional<std::string> file;
    bool include_request_id = true;

    bool operator==(const LoggingConfig&) const = default;
};

struct UpstreamConfig {
    std::string name;
    std::string url;
    std::optional<std::string> api_key;
    std::vector<std::string> models;
    // The base URL the provider documents for Anthropic-style clients ("/v1/messages" is added).
    std::optional<std::string> anthropic_url;
    // The protocols it speaks: by default chat, responses, embeddings and completions, and messages
    // when it has an anthropic_url.
    std::optional<std::vector<std::string>> protocols;
    // The environment variable that holds the key instead of api_key, read at start (see
    // resolve_api_keys): the key stays out of the file.
    std::optional<std::string> api_key_env;

    bool operator==(const UpstreamConfig&) const = default;
};

// Requests whose model matches `match` ("*" stands for any run of characters) are routed, counted
// and sent as `model`.
struct AliasConfig {
    std::string match;
    std::string model;

    bool operator==(const AliasConfig&) const = default;
};

// A price in US dollars per million tokens, held exactly as pico-dollars per token (a price may
// have up to six decimals).
struct Price {
    std::uint64_t pico_per_token = 0;

    bool operator==(const Price&) const = default;
};

// What the tokens of the models that `match` (an alias pattern) cost. Cached prompt tokens are
// priced as fresh ones unless their prices are given.
struct PriceConfig {
    std::string match;
    Price input;
    Price output;
    std::optional<Price> cache_read;
    std::optional<Price> cache_write;

    bool operator==(const PriceConfig&) const = default;
};

// The models tried after a request's own when that one cannot answer, for the requests whose model
// (after its alias) matches `match` (an alias pattern).
struct FallbackConfig {
    std::string match;
    std::vector<std::string> models;

    bool operator==(const FallbackConfig&) const = default;
};

// How often a request is sent to one candidate that failed in a way worth another try (a reset,
// 500, 502, 503, 504 or 429), in all, and the longest retry-after waited for.
struct RetriesConfig {
    std::uint64_t attempts = 2;
    std::uint64_t max_wait_secs = 10;

    bool operator==(const RetriesConfig&) const = default;
};

// After this many failures in a row a back end is skipped for the cool-down; then one request tries
// it again.
struct HealthConfig {
    std::uint64_t failures = 3;
    std::uint64_t cooldown_secs = 10;

    bool operator==(const HealthConfig&) const = default;
};

// The ledger of every request, one JSON line each, in a file per UTC day.
struct UsageConfig {
    bool enabled = true;
    // Where the files go: by default $XDG_STATE_HOME/tovarlen, else ~/.local/state/tovarlen; a
    // relative folder is taken from the configuration file's folder.
    std::optional<std::string> dir;

    bool operator==(const UsageConfig&) const = default;
};

// The dashboard at /ui and its feeds.
struct UiConfig {
    bool enabled = true;

    bool operator==(const UiConfig&) const = default;
};

// A loaded configuration and, when the search fell back to another file, the line that says which.
struct LoadedConfig;

// Where the path to load came from: the built-in default starts a search, a path the user gave
// must exist.
enum class ConfigPathOrigin { Default, CommandLine };

struct Config {
    ServerConfig server;
    LlmConfig llm;
    RoutingConfig routing;
    TextCompressionConfig text_compression;
    ImagePipelineConfig image_pipeline;
    ToolExecutionConfig tool_execution;
    CacheConfig cache;
    LoggingConfig logging;
    std::vector<UpstreamConfig> upstreams;
    std::vector<AliasConfig> aliases;
    std::vector<PriceConfig> prices;
    UsageConfig usage;
    std::vector<FallbackConfig> fallbacks;
    std::optional<RetriesConfig> retries;
    HealthConfig health;
    UiConfig ui;

    bool operator==(const Config&) const = default;

    // Failover (candidates, retries, first-byte limits, back-end health) is on only when fallbacks
    // or retries are configured; otherwise every request makes exactly one attempt, as it always has.
    bool failover_enabled() const noexcept { return !fallbacks.empty() || retries.has_value(); }
    // How many times each candidate may be tried: 1 without failover.
    std::uint64_t attempts_per_candidate() const noexcept;

    // Looks for the file (the given path, "config/default.yaml", the per-user file) and loads it.
    // A path the user named on the command line is the only candidate.
    static Expected<LoadedConfig, ConfigError> load(const std::string& path, ConfigPathOrigin origin);
    // Reads, parses and checks one file.
    static Expected<Config, ConfigError> load_from_file(const std::string& path);
    // Parses and checks YAML text; `load_from_file` after reading.
    static Expected<Config, ConfigError> parse(std::string_view text);
};

// "config.yaml" in the per-user configuration folder ($XDG_CONFIG_HOME/tovarlen, else
// ~/.config/tovarlen), when one can be named.
std::optional<std::string> user_config_path();

// Where the usage ledger's files go: usage.dir (a relative one taken from the folder of the
// configuration file at `config_path`), else $XDG_STATE_HOME/tovarlen, else ~/.local/state/tovarlen.
std::string usage_directory(const UsageConfig& usage, const std::string& config_path);

struct LoadedConfig {
    Config config;
    std::string path;                          // the file actually loaded
    std::optional<std::string> search_notice;  // "Using default configuration from: ..."
    // Lines worth a warning once logging is up: keys that are ignored, base URLs that end in "/".
    std::vector<std::string> warnings;
};

}  // namespace tovarlen
