#include "e2e/http_call.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace tovarlen::e2e {
namespace {

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    const auto& on_piece = *static_cast<const PieceHandler*>(user);
    return on_piece(std::string_view(data, size * count)) ? size * count : 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* reply = static_cast<HttpReply*>(user);
    std::string line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        reply->headers.clear();  // an interim answer (100 Continue) came first
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of("\r\n") + 1);
        reply->headers.emplace_back(std::move(name), std::move(value));
    }
    return size * count;
}

}  // namespace

std::string HttpReply::header(const std::string& lower_name) const {
    for (const auto& [name, value] : headers) {
        if (name == lower_name) {
            return value;
        }
    }
    return {};
}

bool HttpReply::has_header(const std::string& lower_name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& header) { return header.first == lower_name; });
}

namespace {

// Runs one call; its answer's body goes to `on_piece`, piece by piece as it arrives (returning
// false hangs up). The status lands in `reply`, the headers too.
CURLcode transfer(const HttpCall& call, HttpReply& reply, const PieceHandler& on_piece, std::chrono::milliseconds limit) {
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const std::string& header : call.headers) {
        headers = curl_slist_append(headers, header.c_str());
    }
    if (call.chunked) {
        headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    }
    curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    if (call.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    }
    if (call.body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                     call.protocol == Protocol::Http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &on_piece);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return code;
}

}  // namespace

HttpReply perform(const HttpCall& call) {
    HttpReply reply;
    const PieceHandler collect = [&reply](std::string_view piece) {
        reply.body.append(piece);
        return true;
    };
    if (const CURLcode code = transfer(call, reply, collect, std::chrono::seconds(30)); code != CURLE_OK) {
        reply.error = curl_easy_strerror(code);
    }
    return reply;
}

bool post_receiving(const std::string& url, const std::string& body, Protocol protocol, const PieceHandler& on_piece,
                    std::chrono::milliseconds limit) {
    HttpReply ignored;
    const HttpCall call{"POST", url, {"Content-Type: application/json"}, body, protocol, false};
    return transfer(call, ignored, on_piece, limit) == CURLE_OK;
}

HttpReply get(const std::string& url) {
    HttpCall call;
    call.url = url;
    return perform(call);
}

HttpReply post_json(const std::string& url, const std::string& body, std::vector<std::string> headers,
                    Protocol protocol) {
    headers.push_back("Content-Type: application/json");
    return perform(HttpCall{"POST", url, std::move(headers), body, protocol, false});
}

}  // namespace tovarlen::e2e
