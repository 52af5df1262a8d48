/*
 * Writes the proxy's own error as JSON in the shape the endpoint's row asks for, so one status and
 * message can yield two different bodies.
 */
#include "app/protocol_errors.hpp"

#include "json/writer.hpp"

namespace tovarlen {

std::string protocol_error_body(Endpoint endpoint, int status, std::string_view message) {
    const bool messages = row_of(endpoint).errors == ErrorShape::AnthropicStyle;
    // The order matters: 500 and above is settled first, then 413 gets its own name only in the
    // Messages shape. So 413 elsewhere, like 404 anywhere, is "invalid_request_error".
    const std::string_view type = status >= 500                  ? "api_error"
                                  : status == 413 && messages     ? "request_too_large"
                                                                  : "invalid_request_error";
    std::string body;
    json::Writer w(body);
    w.begin_object();
    if (messages) {
        w.key("type");
        w.string("error");
        w.key("error");
        w.begin_object();
        w.key("type");
        w.string(type);
        w.key("message");
        w.string(message);
        w.end_object();
    } else {
        w.key("error");
        w.begin_object();
        w.key("message");
        w.string(message);
        w.key("type");
        w.string(type);
        w.key("param");
        w.null();
        w.key("code");
        w.null();
        w.end_object();
    }
    w.end_object();
    return body;
}

}  // namespace tovarlen
