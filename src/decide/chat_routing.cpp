/*
 * Picks the back end for a chat request from its model name, the credentials that go with it and,
 * for the local model, how much of the conversation is sent. The selection made by
 * resolve_upstream feeds both the outbound URL and the authorization. On the local route the
 * messages are cut first, and shape_local_request then swaps the cut into the request. Nothing
 * here keeps state between calls.
 */
#include "decide/chat_routing.hpp"

#include <algorithm>
#include <utility>

#include "decide/decision.hpp"
#include "text/ascii.hpp"

namespace tovarlen {

// The pointer refers into config.upstreams, so it lasts only as long as that list stays unchanged.
// When two upstreams list the same model, the earlier one wins.
const UpstreamConfig* upstream_of(const Config& config, std::string_view model) {
    for (const UpstreamConfig& upstream : config.upstreams) {
        if (std::find(upstream.models.begin(), upstream.models.end(), model) != upstream.models.end()) {
            return &upstream;
        }
    }
    return nullptr;
}

UpstreamSelection resolve_upstream(const Config& config, std::string_view model) {
    if (const UpstreamConfig* upstream = upstream_of(config, model)) {
        return {upstream->url, upstream->api_key, upstream->name};
    }
    return {config.server.upstream_url, std::nullopt, std::string(kDefaultBackEnd)};
}

std::string modified_model_name(std::string_view model) {
    return std::string(model);
}

std::string outbound_chat_url(const UpstreamSelection& selection) {
    return selection.url + "/chat/completions";
}

std::optional<std::string> client_authorization(const http_server::Headers& headers) {
    auto value = http_server::find_header(headers, "authorization");
    if (!value || !is_header_text(*value)) {
        return std::nullopt;
    }
    return std::string(*value);
}

bool bypass_requested(const http_server::Headers& headers) {
    auto value = http_server::find_header(headers, "x-tovarlen-bypass");
    return value && is_header_text(*value) && equals_lower_ascii(*value, "true");
}

OutboundAuthorization outbound_authorization(const UpstreamSelection& selection,
                                             const std::optional<std::string>& client_authorization) {
    // A configured key wins even when the client sent its own value, which then does not go to
    // that upstream.
    if (selection.api_key) {
        return {"Bearer " + *selection.api_key, "upstream-config"};
    }
    if (client_authorization) {
        return {*client_authorization, "client-passthrough"};
    }
    return {std::nullopt, "none"};
}

bool is_local_model_request(const ChatCompletionRequest& request, const Config& config) {
    return request.model == config.llm.model;
}

bool is_fast_local(const IntentClassification& classification, const Config& config) {
    const auto& intents = config.routing.fast_local_intents;
    const bool listed = std::any_of(intents.begin(), intents.end(), [&](const std::string& entry) {
        return names_intent(entry, classification.intent);
    });
    // A NaN confidence compares false and so fails, as it should.
    return listed && classification.confidence >= config.routing.confidence_threshold;
}

// Takes every system-like message, even when these alone exceed the budget, then fills what
// remains from the newest message backwards. With a limit of 1000 and system text of length 300
// the budget is 1700, so of messages of length 500, costing 700 each, two fit (1400) and a third
// (2100) does not.
std::vector<ChatMessage> truncate_for_local(const std::vector<ChatMessage>& messages, std::uint64_t limit) {
    std::vector<ChatMessage> result;
    std::uint64_t system_length = 0;
    for (const ChatMessage& message : messages) {
        if (is_system_like(message.role)) {
            result.push_back(message);
            system_length += message.content.text_length();
        }
    }
    const std::uint64_t doubled = limit > UINT64_MAX / 2 ? UINT64_MAX : 2 * limit;
    // Compared first, because the unsigned subtraction would otherwise wrap to a huge budget.
    const std::uint64_t budget = system_length > doubled ? 0 : doubled - system_length;

    // Newest first: indexes of the kept messages, in reverse chronological order.
    std::vector<std::size_t> kept;
    std::uint64_t total = 0;
    for (std::size_t i = messages.size(); i-- > 0;) {
        if (is_system_like(messages[i].role)) {
            continue;
        }
        total += messages[i].content.text_length() + 200;
        // Stops at the first message that does not fit instead of skipping it, so the kept turns
        // have no gap between them.
        if (total > budget) {
            break;
        }
        kept.push_back(i);
    }
    std::reverse(kept.begin(), kept.end());
    // Kept messages before the first user message are dropped again; with no user message among
    // them, only the system-like ones are returned.
    auto first_user = std::find_if(kept.begin(), kept.end(),
                                   [&](std::size_t i) { return messages[i].role == MessageRole::User; });
    for (auto it = first_user; it != kept.end(); ++it) {
        result.push_back(messages[*it]);
    }
    return result;
}

std::vector<ChatMessage> local_budget_cut(const std::vector<ChatMessage>& messages, const Config& config) {
    // Three quarters of the context, rounded down, without overflowing.
    const std::uint64_t context = config.llm.max_context;
    // For a context of 4098 this gives 1024 * 3 + 2 * 3 / 4 = 3073.
    const std::uint64_t limit = context / 4 * 3 + context % 4 * 3 / 4;
    return truncate_for_local(messages, limit);
}

std::vector<ChatMessage> shape_local_request(ChatCompletionRequest& request, std::vector<ChatMessage> cut,
                                             const Config& config) {
    request.model = config.llm.model;
    // The old messages are moved out, not copied, so a caller that may still need the client's
    // conversation has to keep the returned vector.
    return std::exchange(request.messages, std::move(cut));
}

std::uint64_t body_size_estimate(const std::vector<ChatMessage>& messages) {
    std::uint64_t total = 0;
    for (const ChatMessage& message : messages) {
        total += message.content.text_length();
    }
    return total;
}

std::string probe_target(std::string_view base_url) {
    std::string_view port = "443";
    if (base_url.size() >= 7 && equals_lower_ascii(base_url.substr(0, 7), "http://")) {
        port = "80";
        base_url.remove_prefix(7);
    } else if (base_url.size() >= 8 && equals_lower_ascii(base_url.substr(0, 8), "https://")) {
        base_url.remove_prefix(8);
    }
    std::string_view authority = base_url.substr(0, base_url.find_first_of("/?#"));
    // Without an '@', rfind gives npos, and npos + 1 wraps to 0, so nothing is removed.
    authority.remove_prefix(authority.rfind('@') + 1);  // no user name or password
    const std::size_t host_end = authority.starts_with('[') ? authority.find(']') + 1 : authority.find(':');
    const std::string_view host = authority.substr(0, host_end);
    // With no port, or with a bare trailing colon, the scheme's default stays: `u:p@host:8443/v1`
    // gives `host:8443`, while `host:` gives `host:443`.
    if (host_end < authority.size() && authority[host_end] == ':' && host_end + 1 < authority.size()) {
        port = authority.substr(host_end + 1);
    }
    return std::string(host) + ":" + std::string(port);
}

}  // namespace tovarlen
