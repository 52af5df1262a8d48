#pragma once

// The usage of chat answers: a JSON answer held whole, or an event stream whose usage events each
// add their counts.

#include <memory>

#include "usage/usage_scanner.hpp"

namespace tovarlen {

std::unique_ptr<UsageScanner> make_chat_scanner(AnswerForm form);

}  // namespace tovarlen
