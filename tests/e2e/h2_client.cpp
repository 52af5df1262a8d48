/*
 * Sends a batch of calls as concurrent streams of one cleartext HTTP/2 connection and collects a
 * reply for each, in the order of the calls. All requests are queued in an nghttp2 session first.
 * One poll loop then moves the session's output to the socket and feeds received bytes back, which
 * makes nghttp2 run the callbacks. Those find their call through the stream id in the shared
 * Client, and the loop ends once each stream is closed, the connection fails or 60 seconds pass.
 */
#include "e2e/h2_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

namespace tovarlen::e2e {
namespace {

// State of one call while its stream is open. Both pointers are borrowed: the call from the
// caller's vector, the reply from the result vector, so neither vector may be resized while the
// session runs.
struct Exchange {
    const HttpCall* call = nullptr;
    HttpReply* reply = nullptr;
    std::size_t sent = 0;
    // Set on a reset as well as on a normal end; the reply's error tells the two apart.
    bool closed = false;
};

struct Client {
    int fd = -1;
    std::map<std::int32_t, Exchange> exchanges;
};

// nghttp2 calls this whenever flow control allows more of a request body. With a 40,000-byte body
// and a length of 16,384, successive calls return 16,384, 16,384 and 7,232 bytes, the last with
// the EOF flag, which makes nghttp2 end the request side of the stream. An empty body sets the
// flag on its first call.
ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer, std::size_t length,
                  std::uint32_t* flags, nghttp2_data_source*, void* user) {
    Exchange& exchange = static_cast<Client*>(user)->exchanges[stream_id];
    const std::string& body = *exchange.call->body;
    const std::size_t taken = std::min(length, body.size() - exchange.sent);
    std::memcpy(buffer, body.data() + exchange.sent, taken);
    exchange.sent += taken;
    if (exchange.sent == body.size()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(taken);
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
              const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
    Exchange& exchange = static_cast<Client*>(user)->exchanges[frame->hd.stream_id];
    const std::string key(reinterpret_cast<const char*>(name), name_length);
    const std::string text(reinterpret_cast<const char*>(value), value_length);
    // The status travels as a pseudo-header in HTTP/2, so it is kept out of the header list.
    // Trailer fields also come through here and join the same list.
    if (key == ":status") {
        exchange.reply->status = std::stol(text);
    } else {
        exchange.reply->headers.emplace_back(key, text);
    }
    return 0;
}

int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t length,
            void* user) {
    static_cast<Client*>(user)->exchanges[stream_id].reply->body.append(reinterpret_cast<const char*>(data), length);
    return 0;
}

// Whatever head and data came before a reset stay in the reply; only the error is added.
int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user) {
    Exchange& exchange = static_cast<Client*>(user)->exchanges[stream_id];
    exchange.closed = true;
    if (error_code != NGHTTP2_NO_ERROR) {
        exchange.reply->error = nghttp2_http2_strerror(error_code);
    }
    return 0;
}

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::vector<HttpReply> h2_together(std::uint16_t port, const std::vector<HttpCall>& calls) {
    // Sized once, before any pointer to an element is taken, and not resized afterwards.
    std::vector<HttpReply> replies(calls.size());
    Client client;
    client.fd = connect_to(port);
    if (client.fd < 0) {
        for (HttpReply& reply : replies) {
            reply.error = "no connection";
        }
        return replies;
    }
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_close);
    nghttp2_session* session = nullptr;
    nghttp2_session_client_new(&session, callbacks, &client);
    // The session holds its own copy of the callbacks, so the table can go now.
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16 * 1024 * 1024}};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
    // The SETTINGS value covers only the window of each stream. The connection's window, stream 0,
    // has to be raised separately, or together the streams would be held to its small default.
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, 64 * 1024 * 1024);

    const std::string authority = "127.0.0.1:" + std::to_string(port);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const HttpCall& call = calls[i];
        const std::string path = call.url.substr(call.url.find('/', call.url.find("//") + 2));
        std::vector<std::pair<std::string, std::string>> fields = {
            {":method", call.method}, {":scheme", "http"}, {":authority", authority}, {":path", path}};
        for (const std::string& header : call.headers) {
            std::string name = header.substr(0, header.find(':'));
            // HTTP/2 requires lower-case field names. The value is taken from two characters past
            // the colon, so a header must be written "Name: value" with one space.
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            fields.emplace_back(name, header.substr(header.find(':') + 2));
        }
        std::vector<nghttp2_nv> nva;
        for (auto& [name, value] : fields) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                           name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
        }
        nghttp2_data_provider provider{};
        provider.read_callback = &read_body;
        // Without a provider the request ends with its headers. nghttp2 copies the fields and the
        // provider, so these locals may die with the iteration. Nothing is sent until the loop
        // below, so the exchange is in the map before a callback can ask for it.
        const std::int32_t id =
            nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), call.body ? &provider : nullptr, nullptr);
        client.exchanges[id] = Exchange{&call, &replies[i]};
    }

    const auto done = [&] {
        return std::all_of(client.exchanges.begin(), client.exchanges.end(), [](const auto& e) { return e.second.closed; });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string unsent;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        // Output is copied because nghttp2's pointer holds only until the next call. Pulling stops
        // at about 1 MiB, so large bodies are not all buffered at once.
        while (unsent.size() < 1024 * 1024) {
            const std::uint8_t* data = nullptr;
            const ssize_t length = nghttp2_session_mem_send(session, &data);
            if (length <= 0) {
                break;
            }
            unsent.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
        }
        // POLLOUT is asked for only with bytes waiting; otherwise a writable socket would wake the
        // loop constantly. The 100 ms limit lets the deadline be checked on a silent connection.
        pollfd watch{client.fd, static_cast<short>(POLLIN | (unsent.empty() ? 0 : POLLOUT)), 0};
        if (::poll(&watch, 1, 100) <= 0) {
            continue;
        }
        if ((watch.revents & POLLOUT) != 0) {
            const ssize_t written = ::send(client.fd, unsent.data(), unsent.size(), MSG_NOSIGNAL);
            if (written < 0) {
                break;
            }
            // A partial write keeps its remainder at the front for the next round.
            unsent.erase(0, static_cast<std::size_t>(written));
        }
        if ((watch.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[64 * 1024];
            const ssize_t got = ::recv(client.fd, buffer, sizeof buffer, 0);
            if (got <= 0 || nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(buffer),
                                                     static_cast<std::size_t>(got)) < 0) {
                break;
            }
        }
    }
    // Streams cut off by the deadline or a lost connection keep what they received and are marked
    // here; an error from a reset is not overwritten.
    for (auto& [id, exchange] : client.exchanges) {
        if (!exchange.closed && exchange.reply->error.empty()) {
            exchange.reply->error = "the stream did not end";
        }
    }
    nghttp2_session_del(session);
    ::close(client.fd);
    return replies;
}

HttpReply perform_keeping_broken_streams(const HttpCall& call) {
    if (call.protocol != Protocol::Http2) {
        return perform(call);
    }
    // "http://127.0.0.1:PORT/path"
    const std::size_t authority = call.url.find("//") + 2;
    const std::size_t colon = call.url.find(':', authority);
    // stoi stops at the slash after the digits, so "8080/v1" gives 8080.
    const auto port = static_cast<std::uint16_t>(std::stoi(call.url.substr(colon + 1)));
    return h2_together(port, {call}).front();
}

}  // namespace tovarlen::e2e
