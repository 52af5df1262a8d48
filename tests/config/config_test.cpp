/*
 * Checks the way from YAML text to a usable Config: Config::parse fills in defaults, converts
 * values and validates them, and a failure comes back as a ConfigError whose debug text gives
 * kind, message and, for parse errors, the position. Tables of inputs go through outcome(), which
 * turns either result into one string. Further tests cover settings derived from others, such as
 * the local base URL, the attempts and the ledger folder, and inputs built to nest or expand
 * without end. The last test covers resolve_api_keys, which works on a parsed Config.
 */
#include "config/config.hpp"

#include "config/api_keys.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

namespace tovarlen {
namespace {

// Reduces a parse to one comparable text: ok, or the debug form of the error. A table can then mix
// accepted and rejected inputs.
std::string outcome(std::string_view yaml) {
    auto config = Config::parse(yaml);
    return config ? "ok" : config.error().debug();
}

TEST(ConfigParse, EmptyInputsYieldEveryDefault) {
    const Config defaults;
    EXPECT_EQ(defaults.tool_execution.require_confirmation_for, std::vector<std::string>{"rm"});
    EXPECT_EQ(defaults.routing.fast_local_intents, (std::vector<std::string>{"SHELL", "META"}));
    // A section named without a value keeps its defaults. tool_execution is not among these
    // because naming it does change one, as ConfirmationListDependsOnWhetherTheSectionIsGiven
    // shows.
    for (std::string_view yaml : {"{}", "", "# only a comment\n", "server:\nllm:\nrouting:\ncache:\n"}) {
        auto config = Config::parse(yaml);
        ASSERT_TRUE(config.has_value()) << yaml << ": " << config.error().debug();
        EXPECT_EQ(*config, defaults) << yaml;
    }
}

TEST(ConfigParse, ShippedDefaultFileEqualsTheBuiltInDefaults) {
    // The path is joined from adjacent literals at compile time, so the build must define
    // TOVARLEN_SOURCE_DIR as a string literal. Whole configs are compared, so a default has to be
    // changed in the code and in the shipped file together.
    auto config = Config::load_from_file(TOVARLEN_SOURCE_DIR "/config/default.yaml");
    ASSERT_TRUE(config.has_value()) << config.error().debug();
    EXPECT_EQ(*config, Config{});
}

TEST(ConfigParse, ConfirmationListDependsOnWhetherTheSectionIsGiven) {
    // The rm entry belongs to the default of the section as a whole. Once the section is named,
    // even with nothing in it, a list that is left out is empty, so a file that just sets enabled
    // loses the rm entry.
    auto without_section = Config::parse("server: {}\n");
    auto with_section = Config::parse("tool_execution:\n  enabled: false\n");
    auto empty_section = Config::parse("tool_execution:\n");
    ASSERT_TRUE(without_section && with_section && empty_section);
    EXPECT_EQ(without_section->tool_execution.require_confirmation_for, std::vector<std::string>{"rm"});
    EXPECT_TRUE(with_section->tool_execution.require_confirmation_for.empty());
    EXPECT_FALSE(with_section->tool_execution.enabled);
    EXPECT_TRUE(empty_section->tool_execution.require_confirmation_for.empty());
}

TEST(ConfigParse, ReadsValuesOfEveryType) {
    // Several values rely on conversion: 0x10 is read as 16, the integer 1 as a float, and the
    // plain 42 in a list of texts as the text 42. unknown_key and extra_section are ignored, not
    // rejected.
    auto config = Config::parse(R"(
server:
  bind: "[::1]:9000"
  upstream_timeout_secs: 0x10
  unknown_key: [1, 2]
llm:
  temperature: 1
  top_k: 7
routing:
  fast_local_intents: [shell, 42]
  confidence_threshold: 0.5
logging:
  file: app.log
upstreams:
  - name: a
    url: http://a/v1
    api_key: k
    models: [m1, m2]
  - {name: b, url: "http://b/v1", models: []}
extra_section: {anything: goes}
)");
    ASSERT_TRUE(config.has_value()) << config.error().debug();
    EXPECT_EQ(config->server.bind, "[::1]:9000");
    EXPECT_EQ(config->server.upstream_timeout_secs, 16u);
    EXPECT_EQ(config->llm.temperature, 1.0f);
    EXPECT_EQ(config->llm.top_k, 7u);
    // A key left out of a section that is given keeps its default, unlike the confirmation list in
    // the test above.
    EXPECT_EQ(config->llm.model, LlmConfig{}.model);
    EXPECT_EQ(config->routing.fast_local_intents, (std::vector<std::string>{"shell", "42"}));
    EXPECT_EQ(config->logging.file, "app.log");
    ASSERT_EQ(config->upstreams.size(), 2u);
    EXPECT_EQ(config->upstreams[0].api_key, "k");
    EXPECT_EQ(config->upstreams[1].name, "b");
    EXPECT_FALSE(config->upstreams[1].api_key.has_value());
}

TEST(ConfigParse, ChecksRunInOrderWithTheirMessages) {
    struct Case {
        std::string yaml;
        std::string expected;
    };
    // Limits are tried at the edge and just past it: quality 100 passes and 101 fails, 1024 MiB
    // passes and 1025 fails. Names are compared exactly, so M, m and m with a leading space are
    // three models and Chat is an unknown protocol. Two upstreams may share a name. Messages
    // identify an upstream by its name, but an alias, price or fallback by its index from 0. The
    // raw strings with an x delimiter hold a closing parenthesis followed by a quote, which would
    // end a plain raw string too early.
    const Case cases[] = {
        {"server: {bind: ''}\nllm: {endpoint: ''}", R"(Validation("server.bind must not be empty"))"},
        {"server: {bind: '  '}\nllm: {endpoint: ''}", R"(Validation("llm.endpoint must not be empty"))"},
        {"routing: {confidence_threshold: 1.01}",
         R"(Validation("routing.confidence_threshold must be between 0.0 and 1.0"))"},
        {"routing: {confidence_threshold: -0.1}",
         R"(Validation("routing.confidence_threshold must be between 0.0 and 1.0"))"},
        {"routing: {confidence_threshold: 1.0}", "ok"},
        {"routing: {confidence_threshold: 0}", "ok"},
        {"image_pipeline: {max_dimension: 0}",
         R"(Validation("image_pipeline.max_dimension must be greater than 0"))"},
        {"image_pipeline: {jpeg_quality: 0}",
         R"(Validation("image_pipeline.jpeg_quality must be between 1 and 100"))"},
        {"image_pipeline: {jpeg_quality: 101}",
         R"(Validation("image_pipeline.jpeg_quality must be between 1 and 100"))"},
        {"image_pipeline: {jpeg_quality: 100}", "ok"},
        {"upstreams:\n- {name: a, url: '', models: [x, x]}", R"(Validation("upstreams[a] url must not be empty"))"},
        {"upstreams:\n- {name: a, url: u, models: [model-x]}\n- {name: b, url: u, models: [model-x]}",
         R"(Validation("upstreams: model 'model-x' is mapped to multiple upstreams"))"},
        // Interleaved per entry: the first entry's duplicate model is found before the second's URL.
        {"upstreams:\n- {name: a, url: u, models: [m, m]}\n- {name: b, url: ''}",
         R"(Validation("upstreams: model 'm' is mapped to multiple upstreams"))"},
        {"upstreams:\n- {name: a, url: u, models: [m]}\n- {name: b, url: '', models: [m]}",
         R"(Validation("upstreams[b] url must not be empty"))"},
        {"upstreams:\n- {name: a, url: u, models: [M]}\n- {name: a, url: u, models: [m, ' m']}", "ok"},
        {"server: {max_request_body_mib: 0}", R"(Validation("server.max_request_body_mib must be between 1 and 1024"))"},
        {"server: {max_request_body_mib: 1025}",
         R"(Validation("server.max_request_body_mib must be between 1 and 1024"))"},
        {"server: {max_request_body_mib: 1024}", "ok"},
        {"aliases:\n- {match: '', model: m}", R"(Validation("aliases[0].match must not be empty"))"},
        {"aliases:\n- {match: 'a*', model: m}\n- {match: b, model: ''}", R"(Validation("aliases[1].model must not be empty"))"},
        {"prices:\n- {match: m, input: 1, output: 1}\n- {match: '', input: 1, output: 1}",
         R"(Validation("prices[1].match must not be empty"))"},
        {"usage: {dir: ''}", R"(Validation("usage.dir must not be empty"))"},
        {"fallbacks:\n- {match: '', models: [m]}", R"(Validation("fallbacks[0].match must not be empty"))"},
        {"fallbacks:\n- {match: a, models: [m]}\n- {match: b, models: []}",
         R"(Validation("fallbacks[1].models must list at least one model, none of them empty"))"},
        {"fallbacks:\n- {match: a, models: [m, '']}",
         R"(Validation("fallbacks[0].models must list at least one model, none of them empty"))"},
        {"retries: {attempts: 0}", R"(Validation("retries.attempts must be between 1 and 10"))"},
        {"retries: {attempts: 11}", R"(Validation("retries.attempts must be between 1 and 10"))"},
        {"retries: {attempts: 10}", "ok"},
        {"health: {failures: 0}", R"(Validation("health.failures must be at least 1"))"},
        {"llm: {protocols: [chat, websocket]}",
         R"x(Validation("llm.protocols: unknown protocol 'websocket' (chat, messages, responses, embeddings or completions)"))x"},
        {"llm: {protocols: []}", R"(Validation("llm.protocols must list at least one protocol"))"},
        {"llm: {protocols: [messages]}", "ok"},
        {"upstreams:\n- {name: a, url: u, models: [m], protocols: []}",
         R"(Validation("upstreams[a].protocols must list at least one protocol"))"},
        {"upstreams:\n- {name: a, url: u, models: [m], protocols: [chat, Chat]}",
         R"x(Validation("upstreams[a].protocols: unknown protocol 'Chat' (chat, messages, responses, embeddings or completions)"))x"},
        {"upstreams:\n- {name: a, url: u, models: [m], protocols: [chat, messages]}",
         R"(Validation("upstreams[a].protocols lists messages, which needs an anthropic_url"))"},
        {"upstreams:\n- {name: a, url: u, anthropic_url: v, models: [m], protocols: [messages]}", "ok"},
        {"upstreams:\n- {name: a, url: u, api_key: k, api_key_env: K}",
         R"x(Validation("upstreams[a] gives both api_key and api_key_env: keep one (api_key_env keeps the key out of this file)"))x"},
        {"upstreams:\n- {name: a, url: u, api_key_env: 1KEY}",
         R"x(Validation("upstreams[a].api_key_env must name an environment variable (letters, digits and _, not starting with a digit)"))x"},
        {"upstreams:\n- {name: a, url: u, api_key_env: ''}",
         R"x(Validation("upstreams[a].api_key_env must name an environment variable (letters, digits and _, not starting with a digit)"))x"},
        {"upstreams:\n- {name: a, url: u, api_key_env: TEAM_KEY_2}", "ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.yaml), c.expected) << c.yaml;
    }
}

TEST(ConfigParse, TheLocalBaseUrlIsTheEndpointLessItsChatPathUnlessGiven) {
    // The base URL is the endpoint with /chat/completions cut off the end. An endpoint with
    // another path yields none, and a base_url that is given replaces the derived one.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"llm: {endpoint: 'http://h:1/v1/chat/completions'}", "http://h:1/v1"},
        {"llm: {endpoint: 'http://h:1/api/generate'}", std::nullopt},
        {"llm: {endpoint: 'http://h:1/v1/chat/completions', base_url: 'http://h:2/x'}", "http://h:2/x"},
    };
    for (const auto& [yaml, base] : cases) {
        const auto config = Config::parse(yaml);
        ASSERT_TRUE(config.has_value()) << yaml;
        EXPECT_EQ(config->llm.effective_base_url(), base) << yaml;
    }
    // The server's Anthropic address and that of an upstream are separate settings, and the latter
    // stands beside the upstream's own url.
    const auto parsed = Config::parse(
        "server: {anthropic_upstream_url: 'https://a.example'}\n"
        "upstreams:\n- {name: p, url: 'https://p/v1', anthropic_url: 'https://p/anthropic', models: [m]}\n"
        "aliases:\n- {match: 'claude-*', model: m}\n");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->server.anthropic_upstream_url, "https://a.example");
    EXPECT_EQ(parsed->upstreams[0].anthropic_url, "https://p/anthropic");
    EXPECT_EQ(parsed->aliases, (std::vector<AliasConfig>{{"claude-*", "m"}}));
    EXPECT_EQ(Config{}.server.anthropic_upstream_url, "https://api.anthropic.com");
}

// Failover is off unless fallbacks or retries are given; given, each candidate is tried twice unless
// said otherwise.
TEST(ConfigParse, FailoverIsOnlyWhatIsConfigured) {
    EXPECT_FALSE(Config{}.failover_enabled());
    // With neither setting given, a candidate gets one attempt and is not retried.
    EXPECT_EQ(Config{}.attempts_per_candidate(), 1u);
    const auto chain = Config::parse("fallbacks:\n- {match: 'claude-*', models: [a, b]}\n");
    ASSERT_TRUE(chain.has_value());
    EXPECT_TRUE(chain->failover_enabled());
    EXPECT_EQ(chain->attempts_per_candidate(), 2u);
    EXPECT_EQ(chain->fallbacks, (std::vector<FallbackConfig>{{"claude-*", {"a", "b"}}}));
    // Retries alone switch failover on, without any fallbacks. The two first-byte timeouts differ,
    // 4 for the server and 9 for llm, so a mix-up between the sections would show.
    const auto retries = Config::parse(
        "retries: {attempts: 3, max_wait_secs: 5}\nhealth: {failures: 2, cooldown_secs: 7}\n"
        "server: {first_byte_timeout_secs: 4}\nllm: {first_byte_timeout_secs: 9}\n");
    ASSERT_TRUE(retries.has_value());
    EXPECT_TRUE(retries->failover_enabled());
    EXPECT_EQ(retries->attempts_per_candidate(), 3u);
    EXPECT_EQ(retries->retries->max_wait_secs, 5u);
    EXPECT_EQ(retries->health, (HealthConfig{2, 7}));
    EXPECT_EQ(retries->server.first_byte_timeout_secs, 4u);
    EXPECT_EQ(retries->llm.first_byte_timeout_secs, 9u);
}

// Prices are kept exactly, in pico-dollars a token; the cache prices are absent unless given (they
// then cost what input does); the ledger is on by default, in the state folder.
TEST(ConfigParse, PricesAreExactAndTheLedgerIsOnByDefault) {
    // Prices are written in dollars per million tokens, and a dollar is 10^12 pico-dollars, so the
    // factor is 10^12 / 10^6 = 1,000,000. Thus 3.75 becomes 3,750,000, and 0.000001, the smallest
    // step with six decimals, becomes 1.
    const auto parsed = Config::parse(
        "prices:\n- {match: 'claude-*', input: 3, output: 15, cache_read: 0.3, cache_write: 3.75}\n"
        "- {match: m, input: 0.000001, output: 999999999999.999999}\n"
        "usage: {enabled: false, dir: ledger}\n");
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->prices.size(), 2u);
    EXPECT_EQ(parsed->prices[0].match, "claude-*");
    EXPECT_EQ(parsed->prices[0].input.pico_per_token, 3'000'000u);
    EXPECT_EQ(parsed->prices[0].output.pico_per_token, 15'000'000u);
    EXPECT_EQ(parsed->prices[0].cache_read->pico_per_token, 300'000u);
    EXPECT_EQ(parsed->prices[0].cache_write->pico_per_token, 3'750'000u);
    EXPECT_EQ(parsed->prices[1].input.pico_per_token, 1u);
    // Eighteen nines are more digits than a double can hold exactly, so reading this price through
    // floating point would fail here.
    EXPECT_EQ(parsed->prices[1].output.pico_per_token, 999'999'999'999'999'999u);
    EXPECT_FALSE(parsed->prices[1].cache_read.has_value());
    EXPECT_FALSE(parsed->usage.enabled);
    // A relative folder is resolved against the folder of the config file, not the working
    // directory; an absolute one is used as it stands.
    EXPECT_EQ(usage_directory(parsed->usage, "/etc/tovarlen/tovarlen.yaml"), "/etc/tovarlen/ledger");
    EXPECT_EQ(usage_directory(UsageConfig{true, "/var/ledger"}, "conf/tovarlen.yaml"), "/var/ledger");
    EXPECT_TRUE(Config{}.usage.enabled);
    EXPECT_TRUE(Config{}.prices.empty());
}

// The position depends on the fault: a bad value is reported at the value, a duplicate at the
// second key, and a missing field at the start of the entry that lacks it. With jpeg_quality: 300,
// two spaces, 13 characters for key and colon and one more space put the value in column 17.
TEST(ConfigParse, ParseErrorsCarryPathAndPosition) {
    struct Case {
        std::string yaml;
        std::string expected;
    };
    // A quoted number is text and is not converted to an integer or a price, and yes is text, not
    // a boolean. An explicit null or ~ is an error for a section, although nothing after the colon
    // is accepted there. Of 200 nested brackets the 129th is refused, so 128 levels are allowed. A
    // price with seven decimals is rejected, not rounded. Unlike the validation messages, the
    // paths here give upstreams by index.
    const Case cases[] = {
        {"image_pipeline:\n  enabled: true\n  jpeg_quality: 300\n",
         R"(Parse(Error("image_pipeline.jpeg_quality: invalid value: integer `300`, expected u8", line: 3, column: 17)))"},
        {"image_pipeline:\n  jpeg_quality: 256\n",
         R"(Parse(Error("image_pipeline.jpeg_quality: invalid value: integer `256`, expected u8", line: 2, column: 17)))"},
        {"server:\n  bind: a\n  bind: b\n", R"(Parse(Error("duplicate field `bind`", line: 3, column: 3)))"},
        {"upstreams:\n  - url: http://x\n", R"(Parse(Error("missing field `name`", line: 2, column: 5)))"},
        {"upstreams:\n  - name: x\n", R"(Parse(Error("missing field `url`", line: 2, column: 5)))"},
        {"aliases:\n  - match: 'claude-*'\n", R"(Parse(Error("missing field `model`", line: 2, column: 5)))"},
        {"aliases:\n  - model: m\n", R"(Parse(Error("missing field `match`", line: 2, column: 5)))"},
        {"aliases: {match: a, model: b}\n",
         R"(Parse(Error("aliases: invalid type: map, expected a sequence", line: 1, column: 10)))"},
        {"server:\n  upstream_timeout_secs: -5\n",
         R"(Parse(Error("server.upstream_timeout_secs: invalid value: integer `-5`, expected u64", line: 2, column: 26)))"},
        {"llm:\n  max_context: 1.5\n",
         R"(Parse(Error("llm.max_context: invalid type: floating point `1.5`, expected u64", line: 2, column: 16)))"},
        {"llm:\n  top_k: '40'\n",
         R"(Parse(Error("llm.top_k: invalid type: string \"40\", expected u32", line: 2, column: 10)))"},
        {"routing:\n  fast_local_intents: SHELL\n",
         R"(Parse(Error("routing.fast_local_intents: invalid type: string \"SHELL\", expected a sequence", line: 2, column: 23)))"},
        {"routing:\n  uncertain_fallback_to_remote: yes\n",
         R"(Parse(Error("routing.uncertain_fallback_to_remote: invalid type: string \"yes\", expected a boolean", line: 2, column: 33)))"},
        {"routing:\n  confidence_threshold: high\n",
         R"(Parse(Error("routing.confidence_threshold: invalid type: string \"high\", expected f32", line: 2, column: 25)))"},
        {"server: null\n", R"(Parse(Error("server: invalid type: null, expected struct ServerConfig", line: 1, column: 9)))"},
        {"server: ~\n", R"(Parse(Error("server: invalid type: null, expected struct ServerConfig", line: 1, column: 9)))"},
        {"server:\n  bind:\n", R"(Parse(Error("server.bind: invalid type: null, expected a string", line: 2, column: 8)))"},
        {"upstreams:\n  - name: a\n    url: u\n    models: [x, [y]]\n",
         R"(Parse(Error("upstreams[0].models[1]: invalid type: sequence, expected a string", line: 4, column: 17)))"},
        {"- a\n- b\n", R"(Parse(Error("invalid type: sequence, expected struct Config", line: 1, column: 1)))"},
        {"server: [\n", R"(Parse(Error("did not find expected node content, while parsing a flow node", line: 2, column: 1)))"},
        {"a: b: c\n", R"(Parse(Error("mapping values are not allowed in this context", line: 1, column: 5)))"},
        {"server: *nowhere\n", R"(Parse(Error("unknown anchor", line: 1, column: 9)))"},
        {"a: 1\n---\nb: 2\n",
         R"(Parse(Error("deserializing from YAML containing more than one document is not supported", line: 2, column: 1)))"},
        {std::string(200, '[') + std::string(200, ']'), R"(Parse(Error("recursion limit exceeded", line: 1, column: 129)))"},
        {"prices:\n  - {match: m, input: -1, output: 1}\n",
         R"(Parse(Error("prices[0].input: invalid value: integer `-1`, expected a price in US dollars per million tokens, at least 0, with at most six decimals", line: 2, column: 23)))"},
        {"prices:\n  - {match: m, input: 1, output: 0.0000001}\n",
         R"(Parse(Error("prices[0].output: invalid value: floating point `0.0000001`, expected a price in US dollars per million tokens, at least 0, with at most six decimals", line: 2, column: 34)))"},
        {"prices:\n  - {match: m, input: '3', output: 1}\n",
         R"(Parse(Error("prices[0].input: invalid value: string \"3\", expected a price in US dollars per million tokens, at least 0, with at most six decimals", line: 2, column: 23)))"},
        {"prices:\n  - {match: m, input: 1}\n", R"(Parse(Error("missing field `output`", line: 2, column: 5)))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.yaml), c.expected) << c.yaml;
    }
}

TEST(ConfigParse, AnchorsAndAliasesWork) {
    // defaults is not a known setting and is ignored as such, yet the anchor defined under it can
    // be used further down.
    auto config = Config::parse(R"(
defaults: &models [m1, m2]
server: &srv {bind: "0.0.0.0:9000"}
upstreams:
  - {name: a, url: u, models: *models}
)");
    ASSERT_TRUE(config.has_value()) << config.error().debug();
    EXPECT_EQ(config->server.bind, "0.0.0.0:9000");
    EXPECT_EQ(config->upstreams[0].models, (std::vector<std::string>{"m1", "m2"}));
}

// Bombs and noise: every input ends in a Config or a ConfigError, quickly.
TEST(ConfigParse, HostileInputsEndBounded) {
    // Level a holds 10 items, and b to i each hold ten aliases of the level before, so *i stands
    // for 10^9 items in a text of a few hundred bytes.
    std::string laughs = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    for (char level = 'b'; level <= 'i'; ++level) {
        const char prev = static_cast<char>(level - 1);
        laughs += std::string(1, level) + ": &" + level + " [";
        for (int i = 0; i < 10; ++i) {
            laughs += std::string(i ? ", *" : "*") + prev;
        }
        laughs += "]\n";
    }
    laughs += "routing:\n  fast_local_intents: *i\n";

    // A flat variant: 2,000 upstreams are aliases of one entry that lists 2,000 models, which
    // would come to 4,000,000 names if fully expanded.
    std::string wide = "m: &m [";
    for (int i = 0; i < 2000; ++i) {
        wide += (i ? ",x" : "x") + std::to_string(i);
    }
    wide += "]\ne: &e {name: n, url: u, models: *m}\nupstreams: [";
    for (int i = 0; i < 2000; ++i) {
        wide += i ? ",*e" : "*e";
    }
    wide += "]\n";

    // The remaining inputs stress other limits: brackets and braces nested 100,000 deep and left
    // open, a single text of 5,000,000 characters, and a long run of dashes.
    const std::string inputs[] = {
        laughs,
        wide,
        std::string(100'000, '['),
        std::string(100'000, '{'),
        "server: {bind: '" + std::string(5'000'000, 'x') + "'}\n",
        std::string(10'000, '-') + " x",
    };
    // rfind from position 0 tests for a prefix. An intent must be text, but the first item of *i
    // is itself a sequence, so the type error arises without expanding the 10^9 items.
    EXPECT_EQ(outcome(laughs).rfind("Parse(Error(\"routing.fast_local_intents[0]: invalid type: sequence", 0), 0u);
    EXPECT_EQ(outcome(wide), R"(Parse(Error("upstreams[499].url: repetition limit exceeded", line: 2, column: 22)))");
    for (const auto& input : inputs) {
        // The steady clock is unaffected by changes to the system time. The bound applies to each
        // input separately and catches runaway work, not small slowdowns.
        const auto started = std::chrono::steady_clock::now();
        (void)outcome(input);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    }

    // A fixed seed produces the same 5,000 inputs in every run, so a failure can be repeated. The
    // remainders below keep this true across standard libraries, whose distribution classes may
    // give different results.
    std::mt19937 rng(1216);
    // Rich in YAML punctuation. The two bytes of é are drawn one at a time, so some inputs are not
    // valid UTF-8.
    const std::string alphabet = "ab:- \n[]{},&*!|>'\"#%@`?~0123.\t\xc3\xa9";
    const std::string base = "server:\n  bind: x\nupstreams:\n  - {name: a, url: u, models: [m]}\n";
    for (int i = 0; i < 5000; ++i) {
        // Each round starts again from the valid base, so an input is just four inserted bytes
        // away from it and gets past the first few tokens more often than pure noise.
        std::string input = base;
        for (int edits = 0; edits < 4; ++edits) {
            // The + 1 makes the end of the text a possible place too, which insert accepts.
            const std::size_t at = rng() % (input.size() + 1);
            input.insert(at, 1, alphabet[rng() % alphabet.size()]);
        }
        (void)outcome(input);  // must neither crash nor hang; the sanitizers watch memory
    }
}

// A key variable is read at start: its value becomes the key; unset or empty, the start stops with
// a line that names the variable and never a value.
TEST(ConfigParse, KeyVariablesAreReadAtStart) {
    // Parsing keeps the name of the variable and succeeds before the variable is set here;
    // resolve_api_keys is what reads the environment.
    auto config = Config::parse("upstreams:\n- {name: team, url: u, api_key_env: TOVARLEN_TEST_KEY}\n");
    ASSERT_TRUE(config.has_value());
    ::setenv("TOVARLEN_TEST_KEY", "sk-secret-value", 1);
    // resolve_api_keys writes the key into the config it is given, so each state of the variable
    // is tried on its own copy of the parsed one.
    Config set = *config;
    ASSERT_TRUE(resolve_api_keys(set).has_value());
    EXPECT_EQ(set.upstreams[0].api_key, "sk-secret-value");
    ::setenv("TOVARLEN_TEST_KEY", "", 1);
    Config empty = *config;
    EXPECT_EQ(resolve_api_keys(empty).error().debug(),
              R"(Validation("upstreams[team].api_key_env names TOVARLEN_TEST_KEY, which is empty in tovarlen's environment"))");
    ::unsetenv("TOVARLEN_TEST_KEY");
    // A variable that is not set has its own wording, so the user can tell it from one that is set
    // but empty.
    Config unset = *config;
    EXPECT_EQ(resolve_api_keys(unset).error().debug(),
              R"(Validation("upstreams[team].api_key_env names TOVARLEN_TEST_KEY, which is not set in tovarlen's environment"))");
}

}  // namespace
}  // namespace tovarlen
