#pragma once

// The side-effect-free decisions every chat path takes before it sends anything.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "http_server/message.hpp"
#include "intent/intent.hpp"
#include "types/chat.hpp"

namespace tovarlen {

struct UpstreamSelection {
    std::string url;  // base URL, without "/chat/completions"
    std::optional<std::string> api_key;
    std::string name;  // the upstream's, or "default"
};

// The upstream that lists the model (byte for byte), if any.
const UpstreamConfig* upstream_of(const Config& config, std::string_view model);

// The first upstream listing the model, else server.upstream_url without a key.
UpstreamSelection resolve_upstream(const Config& config, std::string_view model);

// The model name that logs, statistics and upstream resolution use: the request's, unchanged.
std::string modified_model_name(std::string_view model);

// The selection's base URL and "/chat/completions", joined as plain text.
std::string outbound_chat_url(const UpstreamSelection& selection);

// The first "authorization" header, if it holds only visible ASCII and tabs.
std::optional<std::string> client_authorization(const http_server::Headers& headers);

// Whether the first "x-tovarlen-bypass" header says "true" (any letter case, nothing else).
bool bypass_requested(const http_server::Headers& headers);

struct OutboundAuthorization {
    std::optional<std::string> value;  // the authorization header to send, if any
    std::string_view source;           // "upstream-config", "client-passthrough" or "none"
};

// The selection's key as a bearer token, else the client's own value, else nothing.
OutboundAuthorization outbound_authorization(const UpstreamSelection& selection,
                                             const std::optional<std::string>& client_authorization);

// The request names the local model itself.
bool is_local_model_request(const ChatCompletionRequest& request, const Config& config);

// The intent is one of the fast-local intents and the confidence reaches the threshold.
bool is_fast_local(const IntentClassification& classification, const Config& config);

// System messages first, then the newest other messages that fit a budget of twice `limit`
// characters (each costing its text length plus 200), starting at a user message.
std::vector<ChatMessage> truncate_for_local(const std::vector<ChatMessage>& messages, std::uint64_t limit);

// The messages for the local model after a positive fast-local test, cut to three quarters of
// llm.max_context; empty when nothing fits and the local route is abandoned.
std::vector<ChatMessage> local_budget_cut(const std::vector<ChatMessage>& messages, const Config& config);

// Turns `request` into the local request: the cut messages and the local model's name; every
// other field stays. Returns the messages it replaced, the client's own.
std::vector<ChatMessage> shape_local_request(ChatCompletionRequest& request, std::vector<ChatMessage> cut,
                                             const Config& config);

// The sum of the messages' text lengths in bytes, for log lines.
std::uint64_t body_size_estimate(const std::vector<ChatMessage>& messages);

// "host:port" of a base URL for the reachability probe: its explicit port, else 80 for http and
// 443 otherwise; an IPv6 host keeps its brackets.
std::string probe_target(std::string_view base_url);

}  // namespace tovarlen
