/*
 * Serves HTTP on loopback: the handler reads requests in a loop, records each one under the mutex
 * and passes it to the current script, which writes the answer. The script is copied out and run
 * without the lock, so a slow answer holds up neither set_script() nor requests(), and a new
 * script applies from the next request read. Recording comes before answering, so a test that has
 * its reply also finds the request listed.
 */
#include "e2e/mock_backend.hpp"

#include <chrono>
#include <sstream>
#include <thread>

namespace tovarlen::e2e {

MockBackend::MockBackend()
    : script_(answer_json(200, "{}")),
      server_([this](ServerConnection& connection) {
          while (auto request = connection.read_request()) {
              Script script;
              {
                  std::lock_guard lock(mutex_);
                  requests_.push_back(*request);
                  script = script_;
              }
              if (!script(connection, *request)) {
                  return;
              }
          }
      }) {}

void MockBackend::set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

std::string MockBackend::authority() const {
    return "127.0.0.1:" + std::to_string(server_.port());
}

std::string MockBackend::base_url() const {
    return "http://" + authority() + "/v1";
}

std::string MockBackend::chat_url() const {
    return base_url() + "/chat/completions";
}

std::vector<ReceivedRequest> MockBackend::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

MockBackend::Script answer_json(int status, std::string body, http_client::Headers headers) {
    return [=](ServerConnection& connection, const ReceivedRequest&) {
        return connection.write(http_client::testing::http_answer(status, headers, body));
    };
}

MockBackend::Script answer_stream(int status, std::vector<std::string> pieces) {
    return [=](ServerConnection& connection, const ReceivedRequest&) {
        std::ostringstream head;
        head << "HTTP/1.1 " << status << " X\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";
        if (!connection.write(head.str())) {
            return false;
        }
        for (const std::string& piece : pieces) {
            std::ostringstream chunk;
            // The size goes out in hex, so a piece of 26 bytes is announced as 1a. A piece must
            // not be empty, as its size of 0 would read as the end of the body.
            chunk << std::hex << piece.size() << "\r\n" << piece << "\r\n";
            if (!connection.write(chunk.str())) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        return connection.write("0\r\n\r\n");
    };
}

}  // namespace tovarlen::e2e
