#pragma once

// The endpoints relayed byte for byte (Messages, its token count, Responses, embeddings,
// completions): decide by the model, then relay the answer as it comes.

#include <memory>
#include <string>

#include "decide/protocol_decision.hpp"
#include "http_server/message.hpp"
#include "relay/relay.hpp"

namespace tovarlen {

// The back end's answer, or why the proxy answers itself (a refused body, or a back end that
// could not be reached).
using ProtocolResult = Expected<http_server::Response, ProtocolRefusal>;

// `record`: of the request to the record's endpoint.
boost::asio::awaitable<ProtocolResult> protocol_handler(WorkerContext& context, std::unique_ptr<ExchangeRecord> record,
                                                        const http_server::RequestHead& head, std::string body);

}  // namespace tovarlen
