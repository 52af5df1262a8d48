/*
 * Builds the head of the client's answer from the record and the back end's headers, and gathers a
 * whole body from what was read ahead plus what is still to come.
 */
#include "relay/answer_parts.hpp"

#include "relay/flow_support.hpp"

namespace tovarlen {

http_server::Response answer_head(const ExchangeRecord& record, int status, AnswerHeaders policy, RelayedBody body,
                                  const http_client::Headers& from) {
    http_server::Response response;
    response.status = status;
    response.headers = answer_headers(policy, body, record.booking().route, from);
    if (record.attempts() > 1) {
        response.headers.push_back({"x-tovarlen-attempts", std::to_string(record.attempts())});
    }
    return response;
}

boost::asio::awaitable<Expected<std::string, Error>> whole_body(ExchangeRecord& record, Answered& answered) {
    if (answered.body) {
        co_return std::move(*answered.body);
    }
    std::string body = std::move(answered.first_piece).value_or(std::string());  // read ahead to judge it
    // What was read ahead counts towards the cap: 1 MiB in hand leaves 63 MiB to read. The min
    // keeps the unsigned subtraction from wrapping when the first piece alone exceeds the cap.
    auto read = co_await answered.answer->read_all(BackEndAnswer::kMaxWholeBody - std::min(body.size(), BackEndAnswer::kMaxWholeBody));
    if (!read) {
        // Asked before booking, so that a client's leaving is not booked as a failed read.
        if (co_await client_went_away()) {
            record.client_left();
            co_return Unexpected{Error::upstream("the client went away")};
        }
        co_return Unexpected{record.failed(read.error(), ExchangeRecord::Stage::Read)};
    }
    body += *read;
    co_return body;
}

}  // namespace tovarlen
