/*
 * Turns the outcome of a setup run into two texts: a YAML configuration and a set of instructions
 * for pointing client tools at the proxy. Both are built by appending to a string from the same
 * plan, so the port and the local model agree between them. Names and URLs from the plan pass
 * through a quoting helper for the syntax they land in, be it YAML, TOML or shell. Nothing is
 * written to disk here; the texts are returned.
 */
#include "setup/init_plan.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tovarlen::setup {
namespace {

// The opening bracket makes the length 1, so a greater length means that a name is already there
// and a comma is due. The names a and b give ["a", "b"], and no names give [].
std::string quoted_list(const std::vector<std::string>& names) {
    std::string list = "[";
    for (const std::string& name : names) {
        list += (list.size() > 1 ? ", " : "") + yaml_quoted(name);
    }
    return list + "]";
}

std::string protocol_list(const std::vector<Protocol>& protocols) {
    std::vector<std::string> names;
    for (const Protocol protocol : protocols) {
        names.emplace_back(protocol_name(protocol));
    }
    return quoted_list(names);
}

std::string server_title(const probe::FoundServer& server) {
    std::string title(probe::kind_name(server.kind));
    if (server.version) {
        title += " " + *server.version;
    }
    return title + " at " + server.address;
}

// Without a local choice only a comment is written and no llm section, so those settings are left
// to their defaults. Otherwise the chosen server and model become live keys, and the rest are
// listed as commented lines that a user can swap in.
void add_local(std::string& text, const InitPlan& plan) {
    if (!plan.local) {
        text += "# No model server answered on this machine: start one (Ollama, LM Studio, llama-server,\n"
                "# vLLM, SGLang) and run `tovarlen init --force`, or set llm.endpoint and llm.model here.\n\n";
        return;
    }
    const LocalChoice& local = *plan.local;
    text += "llm:\n";
    text += "  # " + server_title(local.server) + "\n";
    text += "  endpoint: " + yaml_quoted(local.server.base_url() + "/chat/completions") + "\n";
    text += "  model: " + yaml_quoted(local.model) + "\n";
    text += "  protocols: " + protocol_list(local.server.protocols) + "\n";
    bool heading = false;
    for (const probe::FoundServer& server : plan.servers) {
        for (const probe::LocalModel& model : server.models) {
            // The chosen model is recognised by address and name together, so a model of the same
            // name on another server is still listed. Embedding models are left out.
            if (model.embedding || (server.address == local.server.address && model.name == local.model)) {
                continue;
            }
            // The heading waits for the first model that is really listed, so it does not appear
            // above an empty list.
            if (!heading) {
                text += "  # Other models found (a different server needs its own endpoint and protocols):\n";
                heading = true;
            }
            text += "  # model: " + yaml_quoted(model.name) + "  # " + server_title(server) + "\n";
        }
    }
    text += "\n";
}

// Writes the name of the environment variable, not the key, into the file. With no upstreams the
// whole section is left out, rather than an "upstreams:" key without entries.
void add_upstreams(std::string& text, const InitPlan& plan) {
    if (plan.upstreams.empty()) {
        return;
    }
    text += "# Remote services whose key is in the environment: the key is read from the variable at start.\n";
    text += "upstreams:\n";
    for (const ProviderUpstream& upstream : plan.upstreams) {
        const Provider& provider = *upstream.provider;
        text += "  - name: " + yaml_quoted(provider.name) + "\n";
        text += "    url: " + yaml_quoted(provider.url) + "\n";
        if (!provider.anthropic_url.empty()) {
            text += "    anthropic_url: " + yaml_quoted(provider.anthropic_url) + "\n";
        }
        text += "    api_key_env: " + yaml_quoted(provider.key_variable) + "\n";
        // Absent models and an empty list both give [], but only the absent case adds the hint on
        // how to fill it in.
        if (upstream.models) {
            text += "    models: " + quoted_list(*upstream.models) + "\n";
        } else {
            text += "    models: []  # the models to send here, e.g. [\"model-name\"]; `tovarlen init --online` lists them\n";
        }
    }
    text += "\n";
}

// The model agents are pointed at: the local one, else the first an upstream lists.
std::string agent_model(const InitPlan& plan) {
    if (plan.local) {
        return plan.local->model;
    }
    for (const ProviderUpstream& upstream : plan.upstreams) {
        // Upstreams with an unknown or empty model list are passed over, so front() is called only
        // on a list that has an element.
        if (upstream.models && !upstream.models->empty()) {
            return upstream.models->front();
        }
    }
    // A placeholder for the user to replace when no model is known.
    return "MODEL";
}

// A word for a POSIX shell, in single quotes unless it needs none.
std::string shell_word(std::string_view text) {
    // The check for empty text is needed because all_of is true for an empty range; an empty word
    // has to come out as '' or the shell would see no word at all.
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-_.:/@+=,").find(c) != std::string_view::npos;
    });
    if (plain) {
        return std::string(text);
    }
    std::string word = "'";
    for (const char c : text) {
        // A single quote cannot appear inside single quotes, so the string is closed, an escaped
        // quote added and the string opened again: it's becomes 'it'\''s'.
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return word + "'";
}

// A TOML basic string.
std::string toml_string(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        // Quotes and backslashes get a backslash in front, so a"b becomes "a\"b".
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

std::string yaml_quoted(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative, count as
        // below 0x20 and be escaped, which would break up UTF-8 characters. As it is they pass
        // through unchanged, while a tab becomes \x09.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            quoted += fmt::format("\\x{:02x}", byte);
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// The server binds to the loopback address, so it is reachable from this machine only. Each part
// ends with a blank line of its own, which is why the parts can simply be appended.
std::string config_text(const InitPlan& plan) {
    std::string text =
        "# Written by `tovarlen init`. Keys not given here take their defaults; the README lists them all.\n\n";
    text += "server:\n  bind: " + yaml_quoted(fmt::format("127.0.0.1:{}", plan.port)) + "\n\n";
    add_local(text, plan);
    add_upstreams(text, plan);
    // The alias points at the local model, so it is written only when there is one.
    if (plan.local) {
        text += "aliases:\n";
        text += "  # Claude Code's small background model, answered by the local one\n";
        text += "  - {match: \"claude-*haiku*\", model: " + yaml_quoted(plan.local->model) + "}\n";
    }
    return text;
}

std::string recipes_text(const InitPlan& plan, const std::string& config_path) {
    // Has to match the address and port that config_text writes under server.bind, or the tools
    // would be pointed at nothing.
    const std::string origin = fmt::format("http://127.0.0.1:{}", plan.port);
    const std::string model = agent_model(plan);
    std::string text;
    text += "Start tovarlen:\n  tovarlen -c " + shell_word(config_path) + "\n\n";
    text += "Claude Code:\n";
    // Takes the bare origin, while the Codex and OpenAI SDK recipes below append /v1 to it.
    text += "  export ANTHROPIC_BASE_URL=" + origin + "\n";
    text += "  export ANTHROPIC_AUTH_TOKEN=unused\n";
    text += "  export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1\n";
    // The same model name is quoted for the shell here and as a TOML string in the Codex recipe,
    // since the two have different escaping rules.
    text += "  export ANTHROPIC_MODEL=" + shell_word(model) + "\n";
    text += "  claude\n\n";
    text += "Codex (~/.codex/config.toml), with TOVARLEN_KEY=unused in the environment:\n";
    text += "  model = " + toml_string(model) + "\n";
    text += "  model_provider = \"tovarlen\"\n\n";
    text += "  [model_providers.tovarlen]\n";
    text += "  name = \"tovarlen\"\n";
    text += "  base_url = \"" + origin + "/v1\"\n";
    text += "  wire_api = \"responses\"\n";
    text += "  env_key = \"TOVARLEN_KEY\"\n\n";
    text += "OpenAI SDK:\n";
    text += "  OpenAI(base_url=\"" + origin + "/v1\", api_key=\"unused\")  # model=" + toml_string(model) + "\n";
    return text;
}

}  // namespace tovarlen::setup
