#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_error.hpp"
#include "error/expected.hpp"

namespace tovarlen::yaml {

// Collections nested deeper than this are refused.
inline constexpr int kMaxDepth = 128;

struct Mark {
    std::size_t line = 1;    // from 1
    std::size_t column = 1;  // from 1
};

struct Node {
    enum class Kind { Scalar, Sequence, Mapping };
    Kind kind = Kind::Scalar;
    Mark mark;
    std::string value;                // scalars
    bool plain = false;               // a scalar written without quotes or block style
    std::vector<std::size_t> items;   // sequence elements; mapping keys and values alternating
};

// One YAML document as a graph of nodes. An alias is the index of the node its anchor names, so
// repeated aliases share nodes instead of copying them.
struct Document {
    std::vector<Node> nodes;
    std::optional<std::size_t> root;  // absent for a stream without a document
};

Expected<Document, YamlError> parse_document(std::string_view text);

}  // namespace tovarlen::yaml
