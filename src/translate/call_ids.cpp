#include "translate/call_ids.hpp"

#include <algorithm>

namespace tovarlen::translate {

std::string CallIds::next(std::string_view given, std::string_view answer_id, std::size_t ordinal) {
    const std::string base = given.empty() ? "call_" + std::string(answer_id.empty() ? "tovarlen" : answer_id) + "_" +
                                                 std::to_string(ordinal)
                                           : std::string(given);
    std::string id = base;
    for (std::size_t again = 2; std::find(used_.begin(), used_.end(), id) != used_.end(); ++again) {
        id = base + "_" + std::to_string(again);
    }
    used_.push_back(id);
    return id;
}

}  // namespace tovarlen::translate
