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

// A handle for one call, its header list returned through `headers` (freed by the caller); its
// answer's body goes to `on_piece`, piece by piece as it arrives (returning false hangs up). The
// status lands in `reply`, the headers too.
CURL* prepare(const HttpCall& call, HttpReply& reply, const PieceHandler& on_piece, std::chrono::milliseconds limit,
              curl_slist*& headers) {
    CURL* curl = curl_easy_init();
    headers = nullptr;
    for (const std::string& header : call.headers) {
        headers = curl_slist_append(headers, header.c_str());
    }
    if (call.chunked) {
        headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    }
    curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);  // the target goes out exactly as the test wrote it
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
    return curl;
}

CURLcode transfer(const HttpCall& call, HttpReply& reply, const PieceHandler& on_piece, std::chrono::milliseconds limit) {
    curl_slist* headers = nullptr;
    CURL* curl = prepare(call, reply, on_piece, limit, headers);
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

std::vector<HttpReply> perform_together(const std::vector<HttpCall>& calls) {
    std::vector<HttpReply> replies(calls.size());
    std::vector<PieceHandler> collectors;
    for (HttpReply& reply : replies) {
        collectors.emplace_back([&reply](std::string_view piece) {
            reply.body.append(piece);
            return true;
        });
    }
    CURLM* multi = curl_multi_init();
    std::vector<CURL*> handles;
    std::vector<curl_slist*> lists(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        CURL* curl = prepare(calls[i], replies[i], collectors[i], std::chrono::seconds(60), lists[i]);
        curl_easy_setopt(curl, CURLOPT_PRIVATE, &replies[i]);
        curl_multi_add_handle(multi, curl);
        handles.push_back(curl);
    }
    int running = 1;
    while (running > 0) {
        curl_multi_perform(multi, &running);
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->data.result != CURLE_OK) {
            HttpReply* reply = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &reply);
            reply->error = curl_easy_strerror(message->data.result);
        }
    }
    for (std::size_t i = 0; i < handles.size(); ++i) {
        curl_easy_getinfo(handles[i], CURLINFO_RESPONSE_CODE, &replies[i].status);
        curl_multi_remove_handle(multi, handles[i]);
        curl_easy_cleanup(handles[i]);
        curl_slist_free_all(lists[i]);
    }
    curl_multi_cleanup(multi);
    return replies;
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
