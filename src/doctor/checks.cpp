/*
 * Checks a configuration against this machine and the servers it names, and turns what it sees
 * into findings with a status, a detail and sometimes a fix. examine() first queues its HTTP
 * requests in Questions, keeping their indexes, then runs them together and lets the finding
 * functions read the answers by index. So nothing may be read before run() or asked after it. The
 * listen port is probed while queuing, because only a taken one needs a request; the ledger folder
 * needs none. findings_text() and findings_json() render the same list.
 */
#include "doctor/checks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fmt/format.h>

#include "config/api_keys.hpp"
#include "decide/spoken_protocols.hpp"
#include "http_client/proxy_policy.hpp"
#include "probe/fetch.hpp"
#include "probe/local_servers.hpp"
#include "probe/ports.hpp"
#include "surface/bind_address.hpp"

namespace tovarlen::doctor {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The requests every check needs, made at once; each check remembers the index of its own.
class Questions {
public:
    // Returns an index, not a reference, because requests_ may reallocate as it grows.
    std::size_t ask(std::string url, std::optional<std::string> body = std::nullopt, http_client::Headers headers = {}) {
        requests_.push_back({std::move(url), std::move(body), std::move(headers)});
        return requests_.size() - 1;
    }
    // The answers are looked up by the indexes ask() gave, so they must come back in request
    // order.
    void run() { answers_ = probe::fetch_all(requests_, {.connect = 2s, .answer = 5s, .run = 30s}); }
    // Before run() answers_ is empty, and at() throws std::out_of_range rather than reading past
    // the end.
    const probe::Fetched& answer(std::size_t index) const { return answers_.at(index); }

private:
    std::vector<probe::FetchRequest> requests_;
    std::vector<probe::Fetched> answers_;
};

// "in 12 ms (TLS verified, through proxy http://proxy:3128)".
std::string how_it_went(const std::string& url, const probe::Fetched& answer) {
    // Callers come here only once a status has arrived, so the words describe a connection that
    // was really made.
    std::string how = fmt::format("in {} ms (", answer.took.count());
    if (url.starts_with("https://")) {
        how += "TLS verified, ";
    }
    const auto proxy = http_client::proxy_for(url);
    return how + (proxy ? "through proxy " + *proxy : std::string("direct")) + ")";
}

// Caps the list so that a server with hundreds of models still gives a readable line: 12 names
// with `most` at 10 give the first ten and " and 2 more". No names give an empty string.
std::string joined(const std::vector<std::string>& names, std::size_t most = 10) {
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < most; ++i) {
        text += (i > 0 ? ", " : "") + names[i];
    }
    return names.size() > most ? text + fmt::format(" and {} more", names.size() - most) : text;
}

// A protocol's URL at an OpenAI-style base URL (which ends in "/v1").
std::string url_at(const std::string& base, Protocol protocol) {
    // The first three characters of the path are dropped because the base already ends in them: a
    // path "/v1/x" adds just "/x".
    return base + std::string(probe::protocol_path(protocol).substr(std::string_view("/v1").size()));
}

// What examine() learned about server.bind. `address` stays empty when the setting does not parse,
// and `state` then means nothing.
struct Listen {
    std::optional<BindAddress> address;
    probe::PortState state = probe::PortState::Unusable;
    std::optional<std::size_t> health;  // asked when the port is taken
};

// Needs listen.address set, which examine() checks first, and the questions already run.
Finding listen_finding(const Listen& listen, const Questions& questions, const std::string& config_path) {
    const std::string shown = listen.address->display();
    switch (listen.state) {
        case probe::PortState::Free:
            return {Status::Ok, "listen", shown + " is free", ""};
        case probe::PortState::Denied:
            return {Status::Fail, "listen", "no permission to listen on " + shown,
                    "use a port above 1023 in server.bind in " + config_path};
        case probe::PortState::Unusable:
            return {Status::Fail, "listen", "cannot listen on " + shown + ": no such address on this machine",
                    "set server.bind in " + config_path + " to an address of this machine, e.g. 127.0.0.1:8080"};
        case probe::PortState::InUse:
            break;
    }
    // Only InUse gets this far, the one state for which examine() asks for the health page, so the
    // index is there.
    const probe::Fetched& health = questions.answer(*listen.health);
    // With an error code, malformed JSON is reported instead of thrown. Another program may answer
    // with HTML or not at all; `object` is then null and the port counts as taken by a stranger.
    boost::system::error_code error;
    const json::value parsed = json::parse(health.body, error);
    const json::object* object = error ? nullptr : parsed.if_object();
    const json::value* service = object != nullptr ? object->if_contains("service") : nullptr;
    // A status of 200 is not enough, since other servers may have a /health too; the body must
    // also name the service.
    if (health.status == 200 && service != nullptr && *service == "tovarlen") {
        return {Status::Ok, "listen", "tovarlen already serves " + shown, ""};
    }
    const std::uint16_t avoid[] = {listen.address->port};
    // The search for a suggestion begins one above the taken port, so with 8080 in use it starts
    // at 8081.
    const auto free = probe::free_port_from(listen.address->ip, listen.address->port + 1, avoid);
    // An IPv6 address goes in brackets in the suggestion, to keep its own colons apart from the
    // one before the port.
    return {Status::Fail, "listen", shown + " is in use by another program",
            "stop it, or set server.bind in " + config_path + " to a free address" +
                (free ? fmt::format(", e.g. {}:{}", listen.address->is_v6 ? "[" + listen.address->ip + "]"
                                                                          : listen.address->ip,
                                    *free)
                      : std::string())};
}

// The local model's base URL and the indexes of its questions.
struct Local {
    std::string base;
    std::size_t models = 0;
    std::size_t first_protocol = 0;  // then one per protocol, in kProtocols order
};

// Reports in order whether the server answers, whether it lists llm.model and which protocols it
// serves.
void local_findings(std::vector<Finding>& findings, const Config& config, const Local& local,
                    const Questions& questions, const std::string& config_path) {
    const std::string subject = "local model";
    const probe::Fetched& list = questions.answer(local.models);
    // No status means no answer at all, while an error status still shows a running server.
    // Stopping here spares one more complaint per protocol with the same cause.
    if (!list.status) {
        findings.push_back({Status::Fail, subject, "no answer from " + local.base + ": " + list.error,
                            "start the model server, or correct llm.endpoint in " + config_path});
        return;
    }
    findings.push_back({Status::Ok, subject, local.base + " answered " + how_it_went(local.base, list), ""});
    const std::vector<std::string> names = probe::listed_model_names(list.body);
    // Without names there is nothing to compare llm.model with, so this only warns; a list that
    // lacks the model is a failure.
    if (names.empty()) {
        findings.push_back({Status::Warn, subject, local.base + "/models lists no models", ""});
    } else if (std::find(names.begin(), names.end(), config.llm.model) == names.end()) {
        findings.push_back({Status::Fail, subject,
                            "llm.model " + config.llm.model + " is not among its models: " + joined(names),
                            "set llm.model in " + config_path + " to one of them"});
    } else {
        findings.push_back({Status::Ok, subject, "it serves llm.model " + config.llm.model, ""});
    }
    std::vector<std::string> served;
    for (std::size_t i = 0; i < kProtocols.size(); ++i) {
        const Protocol protocol = kProtocols[i];
        // Relies on examine() having asked the protocols one after another in kProtocols order:
        // the third one's answer is at first_protocol + 2.
        const probe::Fetched& answer = questions.answer(local.first_protocol + i);
        // Tested before what the configuration expects, so a protocol that is served but left out
        // of llm.protocols still shows in the closing summary.
        if (probe::shows_served(answer.status)) {
            served.emplace_back(protocol_name(protocol));
            continue;
        }
        // Skips only what an explicit llm.protocols leaves out; without that list local_speaks()
        // is true for each protocol.
        if (!local_speaks(config.llm, protocol)) {
            continue;  // not expected of it
        }
        const std::string path = url_at(local.base, protocol);
        const std::string answered = answer.status ? fmt::format("{}", *answer.status) : "nothing";
        // Names llm.protocols only when it is set, so that the reader is not sent to a setting
        // that is not there.
        const std::string listed = config.llm.protocols ? "llm.protocols lists " + std::string(protocol_name(protocol)) +
                                                              ", but POST " + path + " answered " + answered
                                                        : "POST " + path + " answered " + answered;
        // Chat completions is what the other requests are translated to, so nothing can stand in
        // for it and its absence is a failure.
        if (protocol == Protocol::Chat) {
            findings.push_back({Status::Fail, subject, "it does not serve chat completions: " + listed,
                                "point llm.endpoint in " + config_path + " at the server's chat completions URL"});
        } else if (protocol == Protocol::Messages || protocol == Protocol::Responses) {
            // Only a warning, because these two still work by translation. Unless llm.protocols
            // rules the protocol out, the back end must first answer 404 before that is learned.
            findings.push_back(
                {Status::Warn, subject,
                 std::string(protocol == Protocol::Messages ? "Claude Code's Messages" : "Codex's Responses") +
                     " requests are translated to chat completions: " + listed,
                 "list only what it serves in llm.protocols in " + config_path + ", which spares the first 404"});
        } else {
            // The remaining protocols have no translation, so their requests fail at this server,
            // but chat is not affected.
            findings.push_back({Status::Warn, subject,
                                std::string(protocol_name(protocol)) + " requests for the local model will fail: " + listed,
                                "leave " + std::string(protocol_name(protocol)) + " out of llm.protocols in " +
                                    config_path + ", or use a server that serves it"});
        }
    }
    findings.push_back({Status::Ok, subject, "it serves " + (served.empty() ? std::string("nothing tried") : joined(served)), ""});
}

// `config` points into the Config given to examine(), which must outlive this.
struct Upstream {
    const UpstreamConfig* config;
    std::optional<std::size_t> models;  // asked unless its key is missing
};

// Reports the key first, from the configuration alone, then what the model list's answer shows.
void upstream_findings(std::vector<Finding>& findings, const Upstream& upstream, const Questions& questions,
                       const std::string& config_path) {
    const UpstreamConfig& config = *upstream.config;
    const std::string subject = "upstream " + config.name;
    // api_key_env is looked at first, so when both settings are present only the variable is
    // reported.
    if (config.api_key_env) {
        if (key_variable(*config.api_key_env) == KeyVariable::Set) {
            findings.push_back({Status::Ok, subject, "its key comes from $" + *config.api_key_env, ""});
        } else {
            findings.push_back({Status::Fail, subject,
                                "api_key_env names " + *config.api_key_env + ", which is not set (or empty) here",
                                "export " + *config.api_key_env + " with the key where tovarlen starts"});
        }
    } else if (config.api_key) {
        findings.push_back({Status::Warn, subject, "its key is written in " + config_path,
                            "move it to an environment variable and name that with api_key_env"});
    }
    // No question was asked because the key is missing, and the failure for that has been added
    // above.
    if (!upstream.models) {
        return;
    }
    const probe::Fetched& list = questions.answer(*upstream.models);
    if (!list.status) {
        findings.push_back({Status::Fail, subject, "no answer from " + config.url + ": " + list.error,
                            "check upstreams[" + config.name + "].url and this machine's network and proxy settings"});
        return;
    }
    // A 401 or 403 is blamed on the key only if one is configured; without one it counts below as
    // an answer, which proves the upstream reachable.
    if ((*list.status == 401 || *list.status == 403) && (config.api_key || config.api_key_env)) {
        findings.push_back({Status::Fail, subject, fmt::format("{} refused the key ({})", config.url, *list.status),
                            "check the key"});
        return;
    }
    findings.push_back({Status::Ok, subject, config.url + " answered " + how_it_went(config.url, list), ""});
    if (*list.status == 200) {
        const std::vector<std::string> names = probe::listed_model_names(list.body);
        std::vector<std::string> missing;
        for (const std::string& model : config.models) {
            // An empty list skips the comparison, or each configured model would be reported as
            // missing.
            if (!names.empty() && std::find(names.begin(), names.end(), model) == names.end()) {
                missing.push_back(model);
            }
        }
        if (!missing.empty()) {
            findings.push_back({Status::Warn, subject, "its model list names no " + joined(missing),
                                "check the names in upstreams[" + config.name + "].models"});
        }
    }
    // Judged from the configuration alone: no Messages request is sent to an upstream here.
    if (!upstream_speaks(config, Protocol::Messages)) {
        findings.push_back({Status::Ok, subject,
                            "Claude Code's Messages requests for its models are translated to chat completions", ""});
    }
}

// Looks at the folder without creating or writing anything.
Finding ledger_finding(const Config& config, const std::string& config_path) {
    if (!config.usage.enabled) {
        return {Status::Ok, "ledger", "off (usage.enabled: false)", ""};
    }
    namespace fs = std::filesystem;
    std::error_code error;
    // Made absolute so that the walk up the parents below has a root to end at and the finding
    // shows the full path. The error code keeps these calls from throwing on file system errors.
    const fs::path folder = fs::absolute(usage_directory(config.usage, config_path), error);
    if (fs::exists(folder, error)) {
        // Making files in a folder takes both write and search permission, hence W_OK with X_OK.
        if (fs::is_directory(folder, error) && ::access(folder.c_str(), W_OK | X_OK) == 0) {
            return {Status::Ok, "ledger", folder.string() + " is writable", ""};
        }
        return {Status::Fail, "ledger", folder.string() + " is not a folder tovarlen can write",
                "fix its permissions, or set usage.dir in " + config_path};
    }
    // Climbs to the nearest ancestor that exists, as the missing folders would be made beneath it:
    // for /a/b/c with only /a present, /a must be writable.
    fs::path parent = folder.parent_path();
    while (!parent.empty() && !fs::exists(parent, error)) {
        parent = parent.parent_path();
    }
    if (!parent.empty() && ::access(parent.c_str(), W_OK | X_OK) == 0) {
        return {Status::Ok, "ledger", folder.string() + " will be made at start", ""};
    }
    return {Status::Fail, "ledger", "cannot make " + folder.string(),
            "set usage.dir in " + config_path + " to a folder this account can write"};
}

// Without a default case a compiler can warn when a new Status is not handled; the return at the
// end covers Fail.
std::string_view status_word(Status status) {
    switch (status) {
        case Status::Ok:
            return "ok";
        case Status::Warn:
            return "warn";
        case Status::Fail:
            break;
    }
    return "fail";
}

}  // namespace

// Findings come out in a fixed order: configuration, listen, local model, upstreams as configured,
// default remote, ledger.
std::vector<Finding> examine(const Config& config, const std::string& config_path) {
    std::vector<Finding> findings;
    Questions questions;

    Listen listen;
    // A setting that does not parse does not end the examination; it becomes a failure below and
    // the other checks still run.
    if (auto address = parse_bind_address(config.server.bind)) {
        listen.address = *address;
        listen.state = probe::port_state(address->ip, address->port);
        if (listen.state == probe::PortState::InUse) {
            listen.health = questions.ask("http://" + address->display() + "/health");
        }
    }

    std::optional<Local> local;
    if (auto base = config.llm.effective_base_url()) {
        // The protocol index is a placeholder until the next line, which needs the model list to
        // be asked first.
        local = Local{*base, questions.ask(*base + "/models"), 0};
        // An empty JSON object names no model and carries no prompt: the status is what matters,
        // not a completion.
        local->first_protocol = questions.ask(url_at(*base, kProtocols[0]), "{}");
        for (std::size_t i = 1; i < kProtocols.size(); ++i) {
            // The indexes are dropped because they follow first_protocol directly. Another ask()
            // between these would shift each later protocol to the wrong answer.
            questions.ask(url_at(*base, kProtocols[i]), "{}");
        }
    }

    std::vector<Upstream> upstreams;
    for (const UpstreamConfig& upstream : config.upstreams) {
        // A variable that is set wins over the key in the file; if it is unset or empty, a key in
        // the file is still used for the question.
        std::optional<std::string> key = upstream.api_key;
        if (upstream.api_key_env && key_variable(*upstream.api_key_env) == KeyVariable::Set) {
            key = std::getenv(upstream.api_key_env->c_str());
        }
        // An upstream with neither key setting is not missing one: it is asked without an
        // authorization header.
        const bool key_missing = upstream.api_key_env && !key;
        http_client::Headers headers;
        if (key) {
            headers.push_back({"authorization", "Bearer " + *key});
        }
        // The loop variable is a reference, so this address is that of the element in
        // config.upstreams and stays valid after the loop.
        upstreams.push_back({&upstream, key_missing ? std::nullopt
                                                    : std::optional(questions.ask(upstream.url + "/models", std::nullopt,
                                                                                  std::move(headers)))});
    }
    const std::size_t remote = questions.ask(config.server.upstream_url + "/models");
    // All questions must be queued by now; the code below only reads answers.
    questions.run();

    findings.push_back({Status::Ok, "configuration", "loaded from " + config_path, ""});
    if (listen.address) {
        findings.push_back(listen_finding(listen, questions, config_path));
    } else {
        findings.push_back({Status::Fail, "listen", "server.bind " + config.server.bind + " is no IP address and port",
                            "set server.bind in " + config_path + " to one, e.g. 127.0.0.1:8080"});
    }
    if (local) {
        local_findings(findings, config, *local, questions, config_path);
    } else {
        findings.push_back({Status::Warn, "local model",
                            "llm.endpoint does not end in /chat/completions and llm.base_url is not set: only chat "
                            "requests reach the local model, and it is not checked",
                            "set llm.base_url in " + config_path});
    }
    for (const Upstream& upstream : upstreams) {
        upstream_findings(findings, upstream, questions, config_path);
    }
    const probe::Fetched& default_remote = questions.answer(remote);
    // Any status will do, as the question carries no key and a refusal still shows that the remote
    // can be reached. Silence only warns, since models served locally or by an upstream do not
    // need it.
    if (default_remote.status) {
        findings.push_back({Status::Ok, "default remote",
                            config.server.upstream_url + " answered " + how_it_went(config.server.upstream_url, default_remote),
                            ""});
    } else {
        findings.push_back({Status::Warn, "default remote",
                            "no answer from " + config.server.upstream_url + ": " + default_remote.error,
                            "models no upstream lists go there: check the network, or list them under upstreams"});
    }
    findings.push_back(ledger_finding(config, config_path));
    return findings;
}

// Goes through the findings twice, because the widest subject must be known before the first line
// is padded.
std::string findings_text(const std::vector<Finding>& findings) {
    std::size_t width = 0;
    for (const Finding& finding : findings) {
        width = std::max(width, finding.subject.size());
    }
    std::string text;
    for (const Finding& finding : findings) {
        // With "default remote" as the widest subject (14), each detail starts after 5 + 1 + 14 +
        // 2 = 22 characters.
        text += fmt::format("{:<5} {:<{}}  {}\n", status_word(finding.status), finding.subject, width, finding.detail);
        if (!finding.fix.empty()) {
            // The empty strings fill the same two columns, which puts the arrow right under the
            // detail.
            text += fmt::format("{:<5} {:<{}}  -> {}\n", "", "", width, finding.fix);
        }
    }
    return text;
}

// An absent fix becomes null rather than an empty string, and "ok" stays true when there are only
// warnings.
std::string findings_json(const std::vector<Finding>& findings) {
    json::array checks;
    for (const Finding& finding : findings) {
        checks.push_back(json::object{{"status", status_word(finding.status)},
                                      {"check", finding.subject},
                                      {"detail", finding.detail},
                                      {"fix", finding.fix.empty() ? json::value(nullptr) : json::value(finding.fix)}});
    }
    return json::serialize(json::object{{"ok", !any_failed(findings)}, {"checks", std::move(checks)}}) + "\n";
}

// Warnings do not count, and an empty list has not failed.
bool any_failed(const std::vector<Finding>& findings) {
    return std::any_of(findings.begin(), findings.end(), [](const Finding& f) { return f.status == Status::Fail; });
}

}  // namespace tovarlen::doctor
