#include "http_client/http_error.hpp"

namespace tovarlen::http_client {

std::string HttpError::display() const {
    switch (kind_) {
        case Kind::Builder:
            return "builder error for url (" + url_ + ")";
        case Kind::Body:
            return "error reading a body from connection";
        case Kind::Decode:
            return "error decoding response body";
        case Kind::Connect:
        case Kind::Timeout:
        case Kind::Request:
            break;
    }
    return "error sending request for url (" + url_ + ")";
}

std::string HttpError::debug() const {
    static constexpr const char* kNames[] = {"Builder", "Connect", "Timeout", "Request", "Body", "Decode"};
    std::string out = "HttpError { kind: ";
    out += kNames[static_cast<int>(kind_)];
    out += ", url: \"" + url_ + "\"";
    if (!causes_.empty()) {
        out += ", source: [";
        for (std::size_t i = 0; i < causes_.size(); ++i) {
            out += (i > 0 ? ", \"" : "\"") + causes_[i] + "\"";
        }
        out += "]";
    }
    return out + " }";
}

}  // namespace tovarlen::http_client
