/*
 * Scans a JSON request body once, noting the model, the place of its text and the stream flag, and
 * later swaps the model at that place. The offsets tie the two steps together: with_model needs
 * the very body that read_protocol_body scanned, since another text would be cut at the wrong
 * bytes.
 */
#include "decide/protocol_body.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace tovarlen {

Expected<ProtocolBody, std::string> read_protocol_body(std::string_view body) {
    json::Reader reader(body);
    const auto syntax_error = [&] {
        const json::Position position = json::position_at(body, reader.error().offset);
        return Unexpected{"The request body is not valid JSON: " + std::string(reader.error().message) + " at line " +
                          std::to_string(position.line) + " column " + std::to_string(position.column)};
    };
    json::ValueKind kind;
    if (!reader.peek(kind)) {
        return syntax_error();
    }
    // A value that is no object is still read to its end, so broken JSON is reported as a syntax
    // error and not as the wrong kind of value.
    if (kind != json::ValueKind::Object) {
        if (!reader.skip_value() || !reader.finish()) {
            return syntax_error();
        }
        return Unexpected{std::string("The request body must be a JSON object")};
    }
    ProtocolBody read;
    // Faults of `model` are only recorded in the loop and reported after it, so a syntax error
    // anywhere in the body takes precedence.
    int models = 0;
    bool model_is_string = true;
    if (!reader.begin_object()) {
        return syntax_error();
    }
    for (bool first = true;; first = false) {
        bool end = false;
        std::string_view key;
        std::size_t key_end = 0;
        if (!reader.next_member(first, end, key, key_end)) {
            return syntax_error();
        }
        if (end) {
            break;
        }
        const bool is_model = key == "model";
        const bool is_stream = key == "stream";
        if (!reader.peek(kind)) {
            return syntax_error();
        }
        if (is_model) {
            ++models;
            model_is_string = model_is_string && kind == json::ValueKind::String;
            read.model_begin = reader.offset();
        }
        if (is_model && kind == json::ValueKind::String) {
            if (!reader.read_string(read.model)) {
                return syntax_error();
            }
            read.model_end = reader.offset();
        } else if (is_stream && kind == json::ValueKind::Boolean) {
            // With repeated flags the last boolean stands; a `stream` of another kind is skipped
            // and changes nothing.
            if (!reader.read_bool(read.stream)) {
                return syntax_error();
            }
        } else if (!reader.skip_value()) {
            return syntax_error();
        }
    }
    if (!reader.finish()) {
        return syntax_error();
    }
    if (models == 0) {
        return Unexpected{std::string("The request body has no `model`: it must name the model as a string")};
    }
    if (models > 1) {
        return Unexpected{std::string("The request body names `model` more than once")};
    }
    if (!model_is_string) {
        return Unexpected{std::string("The request body's `model` must be a string")};
    }
    return read;
}

http_client::RequestBody with_model(const http_client::RequestBody& body, const ProtocolBody& read,
                                    std::string_view model) {
    // The replacement carries its own quotes, because the range includes the old ones: in
    // {"model":"a"} it runs from 9 to 12.
    std::string value;
    json::append_string(value, model);
    return body.with_replaced(read.model_begin, read.model_end, std::move(value));
}

}  // namespace tovarlen
