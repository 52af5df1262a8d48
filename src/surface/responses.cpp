/*
 * Shapes the proxy's own answers and decides whether a content type is JSON. The JSON, plain text
 * and error builders all end in one helper that sets status, content type and body. They add no
 * cross-origin headers, which are left to the caller; only the preflight answer brings its own.
 */
#include "surface/responses.hpp"

#include <algorithm>
#include <cctype>

#include "app/protocol_errors.hpp"
#include "text/ascii.hpp"

namespace tovarlen {
namespace {

// RFC 7230 token characters.
bool is_token(std::string_view text) {
    static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
    // The lambda takes unsigned char because std::isalnum is undefined for the negative values a
    // plain char above 0x7F may give.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

http_server::Response body_response(int status, std::string content_type, std::string body) {
    http_server::Response response;
    response.status = status;
    response.headers.push_back({"content-type", std::move(content_type)});
    response.body = std::move(body);
    return response;
}

}  // namespace

http_server::Response json_response(int status, std::string body) {
    return body_response(status, "application/json", std::move(body));
}

http_server::Response plain_text_response(int status, std::string body) {
    return body_response(status, "text/plain; charset=utf-8", std::move(body));
}

http_server::Response error_response(const Error& error) {
    ErrorResponse answer = error.to_response();
    return json_response(answer.status, std::move(answer.body));
}

http_server::Response protocol_error_response(Endpoint endpoint, int status, std::string_view message) {
    return json_response(status, protocol_error_body(endpoint, status, message));
}

void add_cors_headers(http_server::Headers& headers) {
    headers.push_back({"access-control-allow-origin", "*"});
    headers.push_back({"vary", "origin, access-control-request-method, access-control-request-headers"});
}

http_server::Response preflight_response() {
    http_server::Response response;
    response.status = 200;
    add_cors_headers(response.headers);
    response.headers.push_back({"access-control-allow-methods", "GET,POST,OPTIONS"});
    response.headers.push_back({"access-control-allow-headers", "*"});
    return response;
}

bool is_json_content_type(std::string_view value) {
    // Parameters are cut first, then the blanks around the rest: "Application/JSON ;
    // charset=utf-8" becomes "Application/JSON", which matches once both halves are in lower case.
    // Without a ";" the whole value is kept.
    const std::string_view essence = trim_blanks(value.substr(0, value.find(';')));
    const std::size_t slash = essence.find('/');
    if (slash == std::string_view::npos) {
        return false;
    }
    const std::string type = lower_ascii(essence.substr(0, slash));
    const std::string subtype = lower_ascii(essence.substr(slash + 1));
    if (!is_token(type) || !is_token(subtype) || type != "application") {
        return false;
    }
    // The length test refuses a bare "+json", five characters with nothing before the suffix,
    // while "problem+json" passes. A subtype with a blank or a second slash has already failed the
    // token check.
    return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

}  // namespace tovarlen
