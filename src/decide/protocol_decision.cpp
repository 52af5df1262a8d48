/*
 * Turns a request of a relayed endpoint into a Decision, or into a refusal that tells the client
 * what to configure. The body is read for its model, target_of finds a back end and says whether
 * it needs a chat translation, outbound_body prepares the bytes, and decide_for_model adds
 * headers, log lines and booking. First attempts and later candidates share that path and differ
 * only in where the model name comes from. The caller's `made` carries a finished translation from
 * one attempt to the next, so it must belong to one client body only.
 */
#include "decide/protocol_decision.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "decide/aliases.hpp"
#include "decide/chat_routing.hpp"
#include "decide/forwarded_headers.hpp"
#include "decide/protocol_body.hpp"
#include "translate/messages.hpp"
#include "translate/responses.hpp"

namespace tovarlen {
namespace {

// What of the request target follows "/v1": the endpoint's path and the query, kept on every route.
std::string_view path_after_version(std::string_view target) {
    // `/v1/messages?beta=true` becomes `/messages?beta=true`; a target without the prefix is kept
    // whole.
    constexpr std::string_view kVersion = "/v1";
    return target.starts_with(kVersion) ? target.substr(kVersion.size()) : target;
}

// What target_of found: a complete URL, ready to send to, and the name the back end is logged and
// looked up under. `upstream` points into the configuration, which must outlive it, and stays null
// for the local model and the default remote.
struct Target {
    std::string url;
    std::string back_end;
    const UpstreamConfig* upstream = nullptr;  // when one lists the model
    bool translated = false;                   // to chat completions, at `url`
};

// Leaves the query out, so that a refusal names only the endpoint: `/v1/messages?beta=true` gives
// `/v1/messages`.
std::string path_of(std::string_view target) {
    return std::string(target.substr(0, target.find('?')));
}

// Where a request for `model` goes: the back end that serves the model, at the URL of the
// endpoint's protocol when it speaks it, else at its chat URL to be translated when the protocol
// can be, else nowhere (the key to set is named).
Expected<Target, ProtocolRefusal> target_of(const Config& config, const ProtocolGaps& gaps, Endpoint endpoint,
                                            std::string_view model, std::string_view target) {
    const EndpointRow& row = row_of(endpoint);
    const std::string rest(path_after_version(target));
    // Anthropic-style base URLs get "/v1" added below. The other bases are joined directly with
    // `rest`, from which the version was removed, so they have to contain it themselves.
    const bool anthropic = row.base_url == BaseUrlRule::AnthropicStyle;
    const std::string refused = "The model " + std::string(model);
    // Tested before the upstreams, so the local model's name stays local even when an upstream
    // lists it too.
    if (model == config.llm.model) {
        const std::string name(kLocalBackEnd);
        // Speaking the protocol by configuration is not enough: a gap recorded for this back end
        // also rules out the direct route and leads on to translation.
        if (local_speaks(config.llm, row.protocol) && !gaps.lacks(name, row.protocol)) {
            const std::optional<std::string> base = config.llm.effective_base_url();
            // A missing base URL ends in a refusal at once; translation is not tried, since the
            // model does speak the protocol.
            if (!base) {
                return Unexpected{ProtocolRefusal{400, refused + " is the local model, which has no base URL for " +
                                                           path_of(target) + ": set llm.base_url in the configuration"}};
            }
            return Target{*base + rest, name};
        }
        if (row.translatable && local_speaks(config.llm, Protocol::Chat)) {
            // llm.endpoint is used as it stands, with no path appended, unlike the chat URLs of
            // upstreams and the default remote.
            return Target{config.llm.endpoint, name, nullptr, true};
        }
        return Unexpected{ProtocolRefusal{400, refused + " is the local model, which speaks neither " +
                                                   std::string(protocol_name(row.protocol)) +
                                                   " nor chat completions: set llm.protocols in the configuration"}};
    }
    if (const UpstreamConfig* upstream = upstream_of(config, model)) {
        if (upstream_speaks(*upstream, row.protocol) && !gaps.lacks(upstream->name, row.protocol)) {
            // Dereferencing anthropic_url relies on upstream_speaks being true for such a protocol
            // only when that URL is set.
            return Target{(anthropic ? *upstream->anthropic_url + "/v1" : upstream->url) + rest, upstream->name, upstream};
        }
        if (row.translatable && upstream_speaks(*upstream, Protocol::Chat)) {
            return Target{upstream->url + "/chat/completions", upstream->name, upstream, true};
        }
        // Names the setting that would help: the missing URL for an Anthropic-style endpoint,
        // otherwise the list of protocols.
        const std::string key = anthropic && !upstream->anthropic_url ? "anthropic_url" : "protocols";
        return Unexpected{ProtocolRefusal{
            400, refused + " is served by upstream " + upstream->name + ", which speaks neither " +
                     std::string(protocol_name(row.protocol)) + " nor chat completions: set upstreams[" +
                     upstream->name + "]." + key + " in the configuration"}};
    }
    const std::string name(kDefaultBackEnd);
    // No setting says what the default remote speaks, so it is taken to serve the protocol until a
    // gap is recorded for it.
    if (!gaps.lacks(name, row.protocol)) {
        return Target{anthropic ? config.server.anthropic_upstream_url + "/v1" + rest : config.server.upstream_url + rest,
                      name};
    }
    if (row.translatable) {
        return Target{config.server.upstream_url + "/chat/completions", name, nullptr, true};
    }
    return Unexpected{ProtocolRefusal{400, refused + " goes to the default remote, which does not serve " + path_of(target)}};
}

// The client's headers for a back end that speaks chat: the Anthropic-style ones stay behind, and
// a client's own Anthropic-style key, when it sent no other, goes as a bearer token.
http_client::Headers chat_headers(const http_server::Headers& from, bool with_credentials) {
    // Without credentials both key headers are already gone after this call, so `api_key` stays
    // empty below and no bearer token is made from it.
    http_client::Headers headers = forwarded_headers(from, with_credentials);
    std::optional<std::string> api_key;
    std::erase_if(headers, [&](const http_client::Header& header) {
        const std::string_view name = header.name;
        if (name == "x-api-key") {
            // Copied before the header is erased, because whether it is needed depends on the
            // headers that remain.
            api_key = header.value;
            return true;
        }
        return name.starts_with("anthropic-");
    });
    const bool has_authorization = std::any_of(headers.begin(), headers.end(), [](const http_client::Header& header) {
        return header.name == "authorization";
    });
    // The client's own authorization header wins over its x-api-key, so the back end does not
    // receive two.
    if (api_key && !has_authorization) {
        headers.push_back({"authorization", "Bearer " + *api_key});
    }
    return headers;
}

}  // namespace

namespace {

// The chat translation of the client's `body` for `model`: spliced from the one made before when it
// was made under the same rule, else made now and kept in `made`.
Expected<std::pair<http_client::RequestBody, Translation>, ProtocolRefusal> translated_for_model(
    Endpoint endpoint, const http_client::RequestBody& body, const std::string& model,
    translate::ReasoningEffort effort, std::optional<ChatTranslationMade>& made, std::vector<LogLine>& notes) {
    // Declared at the top because the text returned by whole(room) may lie in it and has to stay
    // valid through the translation below.
    std::string room;
    // Only the effort rule is compared, not the client's body. If a first candidate was translated
    // with the effort sent and the next one refuses it, the body is translated anew and replaces
    // the kept one; a further candidate under the same rule needs only its model name changed.
    if (made && made->effort == effort) {
        // The kept chat body is read again because the model stands at other offsets in it than in
        // the client's body.
        if (const auto read = read_protocol_body(made->body.whole(room))) {
            return std::pair{read->model == model ? made->body : with_model(made->body, *read, model), made->translation};
        }
    }
    const std::string_view text = body.whole(room);
    // Every protocol but Messages takes the Responses translator, so another translatable protocol
    // would need a branch of its own here.
    auto translated = row_of(endpoint).protocol == Protocol::Messages ? translate::messages_to_chat(text, model, effort)
                                                                       : translate::responses_to_chat(text, model, effort);
    if (!translated) {
        return Unexpected{ProtocolRefusal{400, std::move(translated).error()}};
    }
    // Logged only when a translation is made; an attempt that reuses one does not repeat the line.
    if (!translated->dropped.empty()) {
        notes.push_back({logging::Level::Debug, "Translation to chat completions left out: " +
                                                    fmt::format("{}", fmt::join(translated->dropped, ", "))});
    }
    Translation translation{row_of(endpoint).protocol, std::move(translated->tool_names), std::move(translated->hosted),
                            translated->reasoning_effort};
    // The kept copy and the returned one share the same tool names through their shared pointer.
    // The copy has to be taken before `translation` is moved into the result.
    made = ChatTranslationMade{http_client::request_body(std::move(translated->body)), effort, translation};
    return std::pair{made->body, std::move(translation)};
}

// What goes to `target` for `model`: the client's body (`read` as it came) with only the model's
// bytes changed, or its chat translation.
Expected<std::pair<http_client::RequestBody, std::optional<Translation>>, ProtocolRefusal> outbound_body(
    Endpoint endpoint, const ProtocolGaps& gaps, const Target& target, const http_client::RequestBody& body,
    const ProtocolBody& read, const std::string& model, std::optional<ChatTranslationMade>& made,
    std::vector<LogLine>& notes) {
    if (!target.translated) {
        // An unchanged name sends the client's body exactly as it came, without a splice.
        return std::pair{read.model == model ? body : with_model(body, read, model), std::optional<Translation>()};
    }
    // A token count is answered by the proxy: the back end has no such endpoint.
    if (endpoint == Endpoint::CountTokens) {
        // There are no tool names here: whoever handles this Translation must expect a null
        // pointer.
        return std::pair{body, std::optional<Translation>(Translation{row_of(endpoint).protocol, nullptr, {}, false})};
    }
    // The refusal is looked up per back end and model, so two candidates on one back end can
    // differ in whether the effort is sent.
    const auto effort = gaps.refuses_reasoning_effort(target.back_end, model) ? translate::ReasoningEffort::LeftOut
                                                                              : translate::ReasoningEffort::Sent;
    auto translated = translated_for_model(endpoint, body, model, effort, made, notes);
    if (!translated) {
        return Unexpected{std::move(translated).error()};
    }
    return std::pair{std::move(translated->first), std::optional<Translation>(std::move(translated->second))};
}

// The request to `model` (`read` from the client's `body`), after `notes`.
Expected<Decision, ProtocolRefusal> decide_for_model(const Config& config, const ProtocolGaps& gaps, Endpoint endpoint,
                                                     const http_server::RequestHead& head,
                                                     const http_client::RequestBody& body, const ProtocolBody& read,
                                                     std::string model, std::vector<LogLine> notes,
                                                     std::optional<ChatTranslationMade>& made) {
    auto target = target_of(config, gaps, endpoint, model, head.target);
    // A refusal carries none of the notes gathered so far, so an alias line is lost with it.
    if (!target) {
        return Unexpected{std::move(target).error()};
    }
    auto outbound = outbound_body(endpoint, gaps, *target, body, read, model, made, notes);
    if (!outbound) {
        return Unexpected{std::move(outbound).error()};
    }
    std::optional<Translation>& translation = outbound->second;
    const bool local = target->back_end == kLocalBackEnd;
    const UpstreamConfig* upstream = target->upstream;
    // Only an upstream can bring its own key; requests to the default remote rely on the client's
    // credentials.
    const bool own_key = upstream != nullptr && upstream->api_key.has_value();

    // The local model gets no credentials; a configured key replaces the client's; otherwise the
    // client's pass as they came.
    http_client::Headers headers = translation ? chat_headers(head.headers, !local && !own_key)
                                               : forwarded_headers(head.headers, !local && !own_key);
    // The client's credentials were held back above, so these are the only ones sent. The second
    // form is for endpoints whose clients use that header, and is left out for a translated
    // request, which goes to a chat endpoint.
    if (own_key) {
        headers.push_back({"authorization", "Bearer " + *upstream->api_key});
        if (row_of(endpoint).api_key_header && !translation) {
            headers.push_back({"x-api-key", *upstream->api_key});
        }
    }
    // The answer is read on the way to count its tokens.
    headers.push_back({"accept-encoding", "identity"});

    const Route route = local ? Route::Local : Route::Remote;
    // Written before the back end's name and the model are moved into the decision below, since it
    // reads both.
    notes.push_back({logging::Level::Info,
                     fmt::format(FMT_STRING("Relaying {} request: model={}, stream={}, route={}, back_end={}{}"),
                                 endpoint_name(endpoint), model, read.stream, route_name(route), target->back_end,
                                 translation ? ", translated to chat completions" : "")});
    Decision decision;
    decision.notes = std::move(notes);
    // Copies the model, which is moved away only afterwards. A token count is never booked as a
    // stream, even when its body says `stream: true`.
    decision.booking = {endpoint, route, model, read.stream && endpoint != Endpoint::CountTokens};
    // Comes from the body, so it remains the client's own name after an alias and for a later
    // candidate.
    decision.asked_model = read.model;
    decision.back_end = std::move(target->back_end);
    decision.client_model = std::move(model);
    decision.request = {std::move(target->url), std::move(outbound->first), std::move(headers),
                        http_client::TimeLimit::Silence, std::nullopt};
    decision.translation = std::move(translation);
    return decision;
}

}  // namespace

Expected<Decision, ProtocolRefusal> decide_protocol(const Config& config, const ProtocolGaps& gaps, Endpoint endpoint,
                                                    const http_server::RequestHead& head,
                                                    const http_client::RequestBody& body,
                                                    std::optional<ChatTranslationMade>& made) {
    std::string room;
    auto read = read_protocol_body(body.whole(room));
    if (!read) {
        return Unexpected{ProtocolRefusal{400, std::move(read).error()}};
    }
    std::vector<LogLine> notes;
    std::string model = read->model;
    // Looked up once: if the alias leads to a name that is itself an alias, that second one is not
    // followed. The note is made before `model` is overwritten, as it shows both names.
    if (const auto alias = aliased_model(config.aliases, model)) {
        notes.push_back(alias_line(model, *alias));
        model = std::string(*alias);
    }
    return decide_for_model(config, gaps, endpoint, head, body, *read, std::move(model), std::move(notes), made);
}

Expected<Decision, ProtocolRefusal> decide_protocol_candidate(const Config& config, const ProtocolGaps& gaps,
                                                              Endpoint endpoint, const http_server::RequestHead& head,
                                                              const http_client::RequestBody& body, std::string_view model,
                                                              std::optional<ChatTranslationMade>& made) {
    // The client's body is read again for each candidate, because the offsets of its model are
    // needed to put the candidate's name there. That name is used as given, with no alias lookup,
    // and the notes start empty, so the alias line of the first attempt is not repeated.
    std::string room;
    auto read = read_protocol_body(body.whole(room));
    if (!read) {
        return Unexpected{ProtocolRefusal{400, std::move(read).error()}};
    }
    return decide_for_model(config, gaps, endpoint, head, body, *read, std::string(model), {}, made);
}

}  // namespace tovarlen
