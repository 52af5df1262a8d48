#pragma once

// An application behind a session for tests and fuzzers: it answers paths starting "/now" from the
// head, echoes the body of others (limit 4 KiB), and streams three pieces for "/stream" (the second
// one broken for "/stream/broken"; all of them at hand at once for targets ending "/at-hand"), so
// every path of a session is reachable.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "http_server/message.hpp"

namespace tovarlen::testing {

class PiecesStream final : public http_server::BodyStream {
public:
    boost::asio::awaitable<Expected<std::optional<std::string>, http_server::BodyBroken>> next() override {
        if (sent_ == 3) {
            co_return std::nullopt;
        }
        if (++sent_ == 2 && broken_) {
            co_return Unexpected{http_server::BodyBroken{}};
        }
        co_return std::string(sent_ * 7, 'p');
    }
    bool next_ready() const override { return at_hand_; }

    PiecesStream(bool broken, bool at_hand) : broken_(broken), at_hand_(at_hand) {}

private:
    int sent_ = 0;
    bool broken_;
    bool at_hand_;
};

class FakeService final : public http_server::Service {
public:
    http_server::HeadDecision on_head(const http_server::RequestHead& head) override {
        if (head.target.starts_with("/now")) {
            http_server::Response answer;
            answer.body = "answered from the head";
            return {std::move(answer), 0};
        }
        return {std::nullopt, 4096};
    }

    boost::asio::awaitable<http_server::Response> on_request(http_server::RequestHead head, std::string body) override {
        http_server::Response response;
        response.headers.push_back({"content-type", "text/plain"});
        if (head.target.starts_with("/stream")) {
            response.stream = std::make_unique<PiecesStream>(head.target.find("/broken") != std::string::npos,
                                                             head.target.ends_with("/at-hand"));
        } else {
            response.body = std::move(body);
        }
        co_return response;
    }

    http_server::Response on_body_too_large(const http_server::RequestHead&) override {
        http_server::Response response;
        response.status = 413;
        return response;
    }

    http_server::Response on_body_unreadable(const http_server::RequestHead&, std::string_view reason) override {
        http_server::Response response;
        response.status = 400;
        response.body = std::string(reason);
        return response;
    }
};

}  // namespace tovarlen::testing
