#pragma once

// Which protocols each back end speaks: the local model all of them unless `llm.protocols` says
// otherwise; an upstream chat, responses, embeddings and completions, and messages when it has an
// anthropic_url, unless its `protocols` says otherwise; the default remote all of them. A back end
// that answers 404 to a protocol's request has shown that it lacks it: ProtocolGaps remembers that
// until the process ends, and decisions translate such requests to chat completions from then on.
// Likewise a model that refused the reasoning_effort of a translated request (chat back ends take
// it for reasoning models only) gets its translated requests without it.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "types/endpoint.hpp"

namespace tovarlen {

bool local_speaks(const LlmConfig& llm, Protocol protocol);
bool upstream_speaks(const UpstreamConfig& upstream, Protocol protocol);

// Shared by the workers.
class ProtocolGaps {
public:
    bool lacks(std::string_view back_end, Protocol protocol) const;
    // The back end answered 404 to the protocol's request; true the first time.
    bool learn(std::string_view back_end, Protocol protocol);
    // The back end answered the protocol's request otherwise: it speaks it.
    void prove(std::string_view back_end, Protocol protocol);
    bool proven(std::string_view back_end, Protocol protocol) const;

    bool refuses_reasoning_effort(std::string_view back_end, std::string_view model) const;
    // The back end refused reasoning_effort for the model; true the first time.
    bool learn_reasoning_effort_refused(std::string_view back_end, std::string_view model);

private:
    struct Known {
        std::string back_end;
        Protocol protocol;
        bool lacking;  // else proven
    };
    const Known* find(std::string_view back_end, Protocol protocol) const;
    bool without_effort(std::string_view back_end, std::string_view model) const;

    mutable std::mutex mutex_;
    std::vector<Known> known_;  // a few entries: one per back end and protocol that has answered
    std::vector<std::pair<std::string, std::string>> without_effort_;  // back end and model
};

}  // namespace tovarlen
