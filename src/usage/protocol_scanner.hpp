#pragma once

// The usage of every endpoint's answers, read by one event reader.
//
// Chat completions: a whole answer's counts when it is one JSON value (a count that is missing or
// not an unsigned integer is 0); a stream's, line by line as the stream tap has always read them:
// each "data: " line that is one JSON value holding both counts, not both 0, adds them, once its
// line feed has come.
//
// The endpoints relayed byte for byte (Messages, Responses, embeddings, completions): found
// wherever it stands in an answer of any size. Each usage object a back end sends holds its totals
// so far: the latest value of each count stands (a Messages stream's message_delta overrides
// message_start's counts field by field), and only what it adds to the counts reported before is
// reported.

#include <memory>

#include "types/endpoint.hpp"
#include "usage/usage_scanner.hpp"

namespace tovarlen {

// The scanner of a usage layout; none for count_tokens's (UsageLayout::None), whose answer is a count
// of the request's tokens, not usage.
std::unique_ptr<UsageScanner> make_protocol_scanner(UsageLayout layout, AnswerForm form);

}  // namespace tovarlen
