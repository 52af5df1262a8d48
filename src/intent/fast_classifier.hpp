#pragma once

#include <span>

#include "intent/intent.hpp"
#include "types/chat.hpp"

namespace tovarlen {

// Guesses what the latest user message asks for from fixed keyword groups tested in a fixed
// order. No model, no configuration, no I/O: a few substring searches per request.
class FastClassifier {
public:
    IntentClassification classify_fast(std::span<const ChatMessage> messages) const;
};

}  // namespace tovarlen
