/*
 * Checks that protocol_error_body picks the JSON shape from the endpoint and the error type from
 * the status, and escapes the message.
 */
#include "app/protocol_errors.hpp"

#include <gtest/gtest.h>

namespace tovarlen {
namespace {

TEST(ProtocolErrors, EachProtocolsShapeAndTypeByStatus) {
    struct Case {
        Endpoint endpoint;
        int status;
        std::string body;
    };
    // Status 413 is request_too_large in the shape of Messages and CountTokens but
    // invalid_request_error in the other one, which also writes param and code as null. Status 502
    // is api_error in both.
    const Case cases[] = {
        {Endpoint::Messages, 400, R"({"type":"error","error":{"type":"invalid_request_error","message":"m \"q\""}})"},
        {Endpoint::CountTokens, 413, R"({"type":"error","error":{"type":"request_too_large","message":"m \"q\""}})"},
        {Endpoint::Messages, 502, R"({"type":"error","error":{"type":"api_error","message":"m \"q\""}})"},
        {Endpoint::Responses, 415,
         R"({"error":{"message":"m \"q\"","type":"invalid_request_error","param":null,"code":null}})"},
        {Endpoint::Embeddings, 413,
         R"({"error":{"message":"m \"q\"","type":"invalid_request_error","param":null,"code":null}})"},
        {Endpoint::Completions, 502, R"({"error":{"message":"m \"q\"","type":"api_error","param":null,"code":null}})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(protocol_error_body(c.endpoint, c.status, "m \"q\""), c.body) << c.status;
    }
}

}  // namespace
}  // namespace tovarlen
