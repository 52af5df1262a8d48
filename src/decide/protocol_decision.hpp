#pragma once

// Where a request to a relayed endpoint (Messages, Responses, embeddings, completions) goes: by
// its model, after the aliases, to the local model, the upstream that lists it or the default
// remote, with the URL of the endpoint's protocol there, the client's headers as they may be
// forwarded and the credentials of the route. The body goes out as it came, but for an aliased
// model's bytes; to a back end that does not speak the protocol but speaks chat completions, a
// Messages or Responses request goes translated (see translate/).

#include <string>

#include "config/config.hpp"
#include "decide/decision.hpp"
#include "decide/spoken_protocols.hpp"
#include "error/expected.hpp"
#include "http_server/message.hpp"
#include "types/endpoint.hpp"

namespace tovarlen {

// Why the proxy answers a request itself, before any back end sees it.
struct ProtocolRefusal {
    int status = 400;
    std::string message;
};

// `gaps`: what back ends have shown they lack; their requests are translated to chat completions.
// `body` goes out as it is (shared, never copied) unless its model's bytes change.
Expected<Decision, ProtocolRefusal> decide_protocol(const Config& config, const ProtocolGaps& gaps, Endpoint endpoint,
                                                    const http_server::RequestHead& head, http_client::RequestBody body);

// The request to a later candidate: `body` (the client's, as it came) naming `model` instead,
// routed as a request naming it would be.
Expected<Decision, ProtocolRefusal> decide_protocol_candidate(const Config& config, const ProtocolGaps& gaps,
                                                              Endpoint endpoint, const http_server::RequestHead& head,
                                                              const http_client::RequestBody& body, std::string_view model);

}  // namespace tovarlen
