#pragma once

// Inference services whose documented base URLs and key variables `tovarlen init` knows, so that a
// key already in the environment becomes an upstream without the user looking anything up.

#include <string>
#include <string_view>
#include <vector>

#include "probe/fetch.hpp"

namespace tovarlen::setup {

struct Provider {
    std::string_view name;           // the upstream's name
    std::string_view key_variable;   // where its users keep the key
    std::string_view url;            // OpenAI-style base URL
    std::string_view anthropic_url;  // Anthropic-style base URL, empty when it has none
};

inline constexpr Provider kProviders[] = {
    {"openai", "OPENAI_API_KEY", "https://api.openai.com/v1", ""},
    {"anthropic", "ANTHROPIC_API_KEY", "https://api.anthropic.com/v1", "https://api.anthropic.com"},
    {"openrouter", "OPENROUTER_API_KEY", "https://openrouter.ai/api/v1", "https://openrouter.ai/api"},
    {"deepseek", "DEEPSEEK_API_KEY", "https://api.deepseek.com/v1", "https://api.deepseek.com/anthropic"},
    {"moonshot", "MOONSHOT_API_KEY", "https://api.moonshot.ai/v1", "https://api.moonshot.ai/anthropic"},
    {"zai", "ZAI_API_KEY", "https://api.z.ai/api/paas/v4", "https://api.z.ai/api/anthropic"},
    {"fireworks", "FIREWORKS_API_KEY", "https://api.fireworks.ai/inference/v1", "https://api.fireworks.ai/inference"},
    {"groq", "GROQ_API_KEY", "https://api.groq.com/openai/v1", ""},
    {"mistral", "MISTRAL_API_KEY", "https://api.mistral.ai/v1", ""},
    {"together", "TOGETHER_API_KEY", "https://api.together.xyz/v1", ""},
    {"cerebras", "CEREBRAS_API_KEY", "https://api.cerebras.ai/v1", ""},
    {"gemini", "GEMINI_API_KEY", "https://generativelanguage.googleapis.com/v1beta/openai", ""},
    {"xai", "XAI_API_KEY", "https://api.x.ai/v1", ""},
};

// The providers whose key variable is set and not empty here.
std::vector<const Provider*> providers_with_keys();

// The request that lists a provider's models with its key (no model runs, nothing is billed).
probe::FetchRequest model_list_request(const Provider& provider, const std::string& key);

}  // namespace tovarlen::setup
