#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovarlen {

// The counts of a usage object: its members that are JSON integers fitting 64 unsigned bits, and
// those of its objects one level down, by dotted name ("input_tokens_details.cached_tokens").
class UsageObject {
public:
    // No value when `json` is not one well-formed JSON object.
    static std::optional<UsageObject> read(std::string_view json);

    // The last count of that name, if any.
    std::optional<std::uint64_t> count(std::string_view dotted_name) const;

private:
    std::vector<std::pair<std::string, std::uint64_t>> counts_;
};

}  // namespace tovarlen
