#pragma once

// The usage scanner for an endpoint's answers in the form they come in.

#include <memory>

#include "types/endpoint.hpp"
#include "usage/usage_scanner.hpp"

namespace tovarlen {

std::unique_ptr<UsageScanner> make_usage_scanner(Endpoint endpoint, AnswerForm form);
// A scanner that finds nothing: for answers whose bytes cannot be read (compressed ones).
std::unique_ptr<UsageScanner> make_blind_scanner();

}  // namespace tovarlen
