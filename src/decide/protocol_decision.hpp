#pragma once

// Where a request to a relayed endpoint (Messages, Responses, embeddings, completions) goes: by
// its model, after the aliases, to the local model, the upstream that lists it or the default
// remote, with the URL of the endpoint's protocol there, the client's headers as they may be
// forwarded and the credentials of the route. The body goes out as it came, but for an aliased
// model's bytes; to a back end that does not speak the protocol but speaks chat completions, a
// Messages or Responses request goes translated (see translate/).

#include <optional>
#include <string>

#include "config/config.hpp"
#include "decide/decision.hpp"
#include "decide/spoken_protocols.hpp"
#include "error/expected.hpp"
#include "http_server/message.hpp"
#include "translate/translated_request.hpp"
#include "types/endpoint.hpp"

namespace tovarlen {

// Why the proxy answers a request itself, before any back end sees it.
struct ProtocolRefusal {
    int status = 400;
    std::string message;
};

// The client's body translated to chat completions, made once per request (and reasoning-effort
// rule): a later candidate that needs it too gets it with its own model spliced in.
struct ChatTranslationMade {
    http_client::RequestBody body;
    translate::ReasoningEffort effort = translate::ReasoningEffort::Sent;
    Translation translation;
};

// `gaps`: what back ends have shown they lack; their requests are translated to chat completions.
// `body` goes out as it is (shared, never copied) unless its model's bytes change. A translation
// made is kept in `made`.
Expected<Decision, ProtocolRefusal> decide_protocol(const Config& config, const ProtocolGaps& gaps, Endpoint endpoint,
                                                    const http_server::RequestHead& head,
                                                    const http_client::RequestBody& body,
                                                    std::optional<ChatTranslationMade>& made);

// The request to a later candidate: `body` (the client's, as it came) naming `model` instead,
// routed as a request naming it would be; translated from `made` when that serves.
Expected<Decision, ProtocolRefusal> decide_protocol_candidate(const Config& config, const ProtocolGaps& gaps,
                                                              Endpoint endpoint, const http_server::RequestHead& head,
                                                              const http_client::RequestBody& body, std::string_view model,
                                                              std::optional<ChatTranslationMade>& made);

}  // namespace tovarlen
