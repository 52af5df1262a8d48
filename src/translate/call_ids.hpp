#pragma once

// The ids of an answer's tool calls as the agent receives them, whole and streamed alike: the back
// end's own, or one made up when it gave none ("call_<answer id>_<n>", the call's place in the
// answer); and never one id for two calls, which the agent could not pair with their results.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tovarlen::translate {

class CallIds {
public:
    // The id of the answer's `ordinal`-th call (0 first), which the back end gave as `given`.
    std::string next(std::string_view given, std::string_view answer_id, std::size_t ordinal);

private:
    std::vector<std::string> used_;
};

}  // namespace tovarlen::translate
