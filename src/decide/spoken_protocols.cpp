/*
 * Tells from the configuration which protocols a back end speaks, and keeps under one mutex what
 * back ends have shown by their answers. A back end and protocol share at most one entry, proven
 * or lacking; with none, lacks() and proven() both say false. An entry can turn from proven to
 * lacking but never back, as prove() only adds. The public methods take the lock and the private
 * lookups count on it.
 */
#include "decide/spoken_protocols.hpp"

#include <algorithm>
#include <utility>

namespace tovarlen {
namespace {

bool listed(const std::vector<std::string>& protocols, Protocol protocol) {
    return std::find(protocols.begin(), protocols.end(), protocol_name(protocol)) != protocols.end();
}

}  // namespace

bool local_speaks(const LlmConfig& llm, Protocol protocol) {
    return !llm.protocols || listed(*llm.protocols, protocol);
}

bool upstream_speaks(const UpstreamConfig& upstream, Protocol protocol) {
    if (upstream.protocols) {
        return listed(*upstream.protocols, protocol);
    }
    // Reached only without a `protocols` list, which otherwise decides alone, whatever
    // anthropic_url says.
    return protocol != Protocol::Messages || upstream.anthropic_url.has_value();
}

// Call with mutex_ held and drop the pointer before releasing it: a later push_back may move the
// entries.
const ProtocolGaps::Known* ProtocolGaps::find(std::string_view back_end, Protocol protocol) const {
    const auto found = std::find_if(known_.begin(), known_.end(), [&](const Known& known) {
        return known.protocol == protocol && known.back_end == back_end;
    });
    return found == known_.end() ? nullptr : &*found;
}

bool ProtocolGaps::without_effort(std::string_view back_end, std::string_view model) const {
    return std::any_of(without_effort_.begin(), without_effort_.end(),
                       [&](const auto& known) { return known.first == back_end && known.second == model; });
}

bool ProtocolGaps::lacks(std::string_view back_end, Protocol protocol) const {
    std::lock_guard lock(mutex_);
    const Known* known = find(back_end, protocol);
    return known != nullptr && known->lacking;
}

bool ProtocolGaps::learn(std::string_view back_end, Protocol protocol) {
    std::lock_guard lock(mutex_);
    for (Known& known : known_) {
        if (known.protocol == protocol && known.back_end == back_end) {
            // exchange hands back the old flag: a proven entry turns lacking and gives true, a
            // repeated call gives false.
            return !std::exchange(known.lacking, true);
        }
    }
    known_.push_back({std::string(back_end), protocol, true});
    return true;
}

void ProtocolGaps::prove(std::string_view back_end, Protocol protocol) {
    std::lock_guard lock(mutex_);
    if (find(back_end, protocol) == nullptr) {
        known_.push_back({std::string(back_end), protocol, false});
    }
}

bool ProtocolGaps::proven(std::string_view back_end, Protocol protocol) const {
    std::lock_guard lock(mutex_);
    const Known* known = find(back_end, protocol);
    return known != nullptr && !known->lacking;
}

bool ProtocolGaps::refuses_reasoning_effort(std::string_view back_end, std::string_view model) const {
    std::lock_guard lock(mutex_);
    return without_effort(back_end, model);
}

bool ProtocolGaps::learn_reasoning_effort_refused(std::string_view back_end, std::string_view model) {
    std::lock_guard lock(mutex_);
    // Looking and adding under one lock lets just one of several workers get true for a pair.
    if (without_effort(back_end, model)) {
        return false;
    }
    without_effort_.emplace_back(back_end, model);
    return true;
}

}  // namespace tovarlen
