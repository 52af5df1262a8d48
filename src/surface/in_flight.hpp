#pragma once

#include <memory>
#include <utility>

#include "accounting/accounting.hpp"
#include "http_server/message.hpp"

namespace tovarlen {

// Counts a request as in flight from its start until its answer, a stream included, is over.
class InFlight {
public:
    explicit InFlight(Accounting& accounting) : accounting_(&accounting) { accounting.request_began(); }
    InFlight(InFlight&& other) noexcept : accounting_(std::exchange(other.accounting_, nullptr)) {}
    InFlight& operator=(InFlight&&) = delete;
    ~InFlight() {
        if (accounting_ != nullptr) {
            accounting_->request_finished();
        }
    }

private:
    Accounting* accounting_;
};

// A streamed answer that keeps its request in flight until it is over.
class InFlightBody final : public http_server::BodyStream {
public:
    InFlightBody(std::unique_ptr<http_server::BodyStream> inner, InFlight in_flight)
        : inner_(std::move(inner)), in_flight_(std::move(in_flight)) {}

    boost::asio::awaitable<Expected<std::optional<std::string>, http_server::BodyBroken>> next() override {
        return inner_->next();
    }
    bool next_ready() const override { return inner_->next_ready(); }

private:
    std::unique_ptr<http_server::BodyStream> inner_;
    InFlight in_flight_;
};

}  // namespace tovarlen
