/*
 * Checks the texts made from a setup plan: the configuration file and the recipes for other tools.
 * sample_plan() builds a plan with two servers and two remote services, config_text() and
 * recipes_text() turn it into text, and Config::parse() reads the configuration back, so that what
 * is written is also shown to load. An empty plan and names full of quotes cover the edges.
 */
#include "setup/init_plan.hpp"

#include <gtest/gtest.h>

#include "config/config.hpp"

namespace tovarlen::setup {
namespace {

// Returns the table's own entry, because sample_plan() stores its address in the plan. A name that
// is not in the table throws, so a mistyped one cannot yield a wrong provider.
const Provider& provider_named(std::string_view name) {
    for (const Provider& provider : kProviders) {
        if (provider.name == name) {
            return provider;
        }
    }
    throw std::logic_error("no such provider");
}

InitPlan sample_plan() {
    InitPlan plan;
    plan.port = 8082;
    // The embedding model nomic-embed-text must not turn up among the other models in the written
    // file, while llama3.2:3b must.
    probe::FoundServer ollama{"127.0.0.1:11434", probe::ServerKind::Ollama, "0.14.2",
                              {{"qwen2.5-coder:7b", false}, {"nomic-embed-text", true}, {"llama3.2:3b", false}},
                              {Protocol::Chat, Protocol::Messages, Protocol::Responses, Protocol::Embeddings}};
    probe::FoundServer lm_studio{"127.0.0.1:1234", probe::ServerKind::LmStudio, std::nullopt,
                                 {{"qwen/qwen3-8b", false}}, {Protocol::Chat}};
    plan.servers = {ollama, lm_studio};
    plan.local = LocalChoice{ollama, "qwen2.5-coder:7b"};
    // With no model list, openai is written with "models: []" and a hint; deepseek's two names are
    // written out as they are.
    plan.upstreams = {{&provider_named("openai"), std::nullopt},
                      {&provider_named("deepseek"), std::vector<std::string>{"deepseek-chat", "deepseek-reasoner"}}};
    return plan;
}

TEST(InitPlan, TheConfigurationWrittenAndWhatItLoadsAs) {
    const InitPlan plan = sample_plan();
    const std::string text = config_text(plan);
    // The whole text is compared, comments and blank lines included, so any change of wording in
    // config_text() has to be made here too.
    EXPECT_EQ(text, R"(# Written by `tovarlen init`. Keys not given here take their defaults; the README lists them all.

server:
  bind: "127.0.0.1:8082"

llm:
  # Ollama 0.14.2 at 127.0.0.1:11434
  endpoint: "http://127.0.0.1:11434/v1/chat/completions"
  model: "qwen2.5-coder:7b"
  protocols: ["chat", "messages", "responses", "embeddings"]
  # Other models found (a different server needs its own endpoint and protocols):
  # model: "llama3.2:3b"  # Ollama 0.14.2 at 127.0.0.1:11434
  # model: "qwen/qwen3-8b"  # LM Studio at 127.0.0.1:1234

# Remote services whose key is in the environment: the key is read from the variable at start.
upstreams:
  - name: "openai"
    url: "https://api.openai.com/v1"
    api_key_env: "OPENAI_API_KEY"
    models: []  # the models to send here, e.g. ["model-name"]; `tovarlen init --online` lists them
  - name: "deepseek"
    url: "https://api.deepseek.com/v1"
    anthropic_url: "https://api.deepseek.com/anthropic"
    api_key_env: "DEEPSEEK_API_KEY"
    models: ["deepseek-chat", "deepseek-reasoner"]

aliases:
  # Claude Code's small background model, answered by the local one
  - {match: "claude-*haiku*", model: "qwen2.5-coder:7b"}
)");
    const auto loaded = Config::parse(text);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().debug();
    EXPECT_EQ(loaded->server.bind, "127.0.0.1:8082");
    EXPECT_EQ(loaded->llm.model, "qwen2.5-coder:7b");
    EXPECT_EQ(loaded->llm.protocols, (std::vector<std::string>{"chat", "messages", "responses", "embeddings"}));
    ASSERT_EQ(loaded->upstreams.size(), 2u);
    EXPECT_EQ(loaded->upstreams[1].api_key_env, "DEEPSEEK_API_KEY");
    // The file names the environment variable, and parsing it leaves the key itself unset.
    EXPECT_FALSE(loaded->upstreams[1].api_key.has_value());
    EXPECT_EQ(loaded->aliases.size(), 1u);
}

TEST(InitPlan, NothingFoundStillLoads) {
    const std::string text = config_text(InitPlan{});
    EXPECT_NE(text.find("# No model server answered on this machine"), std::string::npos);
    // With no local model chosen there is nothing for an alias to point at, so the section is left
    // out.
    EXPECT_EQ(text.find("aliases:"), std::string::npos);
    EXPECT_TRUE(Config::parse(text).has_value());
}

TEST(InitPlan, RecipesQuoteWhatTheyCarry) {
    InitPlan plan = sample_plan();
    plan.local->model = "it's \"odd\"";
    const std::string recipes = recipes_text(plan, "/home/u/my configs/config.yaml");
    // The path holds a space, so the shell needs it quoted.
    EXPECT_NE(recipes.find("  tovarlen -c '/home/u/my configs/config.yaml'\n"), std::string::npos) << recipes;
    EXPECT_NE(recipes.find("  export ANTHROPIC_BASE_URL=http://127.0.0.1:8082\n"), std::string::npos);
    // A single quote cannot stand inside single quotes in a shell, so the text is closed, an
    // escaped quote is added and it is opened again: it's becomes 'it'\''s'.
    EXPECT_NE(recipes.find("  export ANTHROPIC_MODEL='it'\\''s \"odd\"'\n"), std::string::npos) << recipes;
    // This line uses double quotes, so here the inner double quotes are escaped and the single
    // quote stays as it is.
    EXPECT_NE(recipes.find("  model = \"it's \\\"odd\\\"\"\n"), std::string::npos) << recipes;
    EXPECT_NE(recipes.find("  base_url = \"http://127.0.0.1:8082/v1\"\n"), std::string::npos);
    // The quote and the backslash each get a backslash, and the tab becomes \x09. Parsing the
    // result below must give back the very same characters.
    EXPECT_EQ(yaml_quoted("a\"b\\c\td"), R"("a\"b\\c\x09d")");
    const auto parsed = Config::parse("llm: {model: " + yaml_quoted("a\"b\\c\td") + "}");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->llm.model, "a\"b\\c\td");
}

}  // namespace
}  // namespace tovarlen::setup
