/*
 * Turns YAML text into a Document by pulling events from libyaml one at a time. A scalar or the
 * start of a collection appends a node and links its index into the innermost open collection, or
 * makes it the root; an end event closes that collection, and an alias links an existing index
 * again. Links are indices, not pointers, because the node vector may move its storage as it
 * grows. The first error ends the parse and discards the partial Document.
 */
#include "config/yaml_document.hpp"

#include <yaml.h>

#include <map>
#include <memory>

namespace tovarlen::yaml {
namespace {

Mark mark_of(const yaml_mark_t& mark) {
    return {mark.line + 1, mark.column + 1};
}

// yaml_parser_delete frees what the parser holds but not the struct itself, which came from new.
struct ParserDeleter {
    void operator()(yaml_parser_t* parser) const {
        yaml_parser_delete(parser);
        delete parser;
    }
};

// libyaml allocates the strings of an event, and the guard frees them on every way out of the loop
// body, early returns included. Whatever must outlive the event is copied first.
struct EventGuard {
    yaml_event_t event{};
    ~EventGuard() { yaml_event_delete(&event); }
};

// The empty string can stand for no anchor, since a YAML anchor has at least one character.
std::string anchor_of(const unsigned char* anchor) {
    return anchor == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(anchor));
}

}  // namespace

Expected<Document, YamlError> parse_document(std::string_view text) {
    std::unique_ptr<yaml_parser_t, ParserDeleter> parser(new yaml_parser_t{});
    if (yaml_parser_initialize(parser.get()) == 0) {
        return Unexpected{YamlError{"cannot start the YAML parser", 1, 1}};
    }
    // The parser refers to the text without copying it, so the text must stay alive until parsing
    // ends.
    yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());

    Document document;
    std::map<std::string, std::size_t> anchors;
    struct Open {
        std::size_t node;
        std::string anchor;
    };
    std::vector<Open> open;  // collections being filled, innermost last
    int documents = 0;

    auto add = [&](Node node) {
        document.nodes.push_back(std::move(node));
        return document.nodes.size() - 1;
    };
    // Keys and values arrive here in turn, so {a: 1, b: 2} lists the nodes of a, 1, b and 2 in
    // that order.
    auto attach = [&](std::size_t index) {
        if (open.empty()) {
            document.root = index;
        } else {
            document.nodes[open.back().node].items.push_back(index);
        }
    };

    while (true) {
        EventGuard guard;
        if (yaml_parser_parse(parser.get(), &guard.event) == 0) {
            std::string message = parser->problem != nullptr ? parser->problem : "invalid YAML";
            if (parser->context != nullptr) {
                message += ", ";
                message += parser->context;
            }
            const Mark mark = mark_of(parser->problem_mark);
            return Unexpected{YamlError{std::move(message), mark.line, mark.column}};
        }
        const yaml_event_t& event = guard.event;
        const Mark mark = mark_of(event.start_mark);
        switch (event.type) {
            case YAML_STREAM_END_EVENT:
                return document;
            case YAML_DOCUMENT_START_EVENT:
                if (++documents > 1) {
                    return Unexpected{YamlError{"deserializing from YAML containing more than one document is not supported",
                                                mark.line, mark.column}};
                }
                break;
            case YAML_SCALAR_EVENT: {
                // The length is passed because a value may contain zero bytes. The plain flag
                // keeps an unquoted 5 apart from a quoted one, whose value is the same.
                Node node{Node::Kind::Scalar, mark,
                          std::string(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length),
                          event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE, {}};
                const std::size_t index = add(std::move(node));
                // A repeated anchor replaces the earlier index: later aliases get the new node,
                // while links already made keep the old one.
                if (event.data.scalar.anchor != nullptr) {
                    anchors[anchor_of(event.data.scalar.anchor)] = index;
                }
                attach(index);
                break;
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                // Tested before the push, so 128 collections may be open at once and the 129th is
                // refused.
                if (open.size() >= static_cast<std::size_t>(kMaxDepth)) {
                    return Unexpected{YamlError{"recursion limit exceeded", mark.line, mark.column}};
                }
                const bool sequence = event.type == YAML_SEQUENCE_START_EVENT;
                const std::size_t index =
                    add(Node{sequence ? Node::Kind::Sequence : Node::Kind::Mapping, mark, {}, false, {}});
                attach(index);
                // The anchor is registered once the collection is complete, so it can never
                // contain an alias to itself.
                open.push_back({index, anchor_of(sequence ? event.data.sequence_start.anchor
                                                          : event.data.mapping_start.anchor)});
                break;
            }
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                // libyaml pairs each end with a start, so a collection is open here.
                if (!open.back().anchor.empty()) {
                    anchors[open.back().anchor] = open.back().node;
                }
                open.pop_back();
                break;
            case YAML_ALIAS_EVENT: {
                auto found = anchors.find(anchor_of(event.data.alias.anchor));
                if (found == anchors.end()) {
                    return Unexpected{YamlError{"unknown anchor", mark.line, mark.column}};
                }
                attach(found->second);
                break;
            }
            default:
                break;
        }
    }
}

}  // namespace tovarlen::yaml
