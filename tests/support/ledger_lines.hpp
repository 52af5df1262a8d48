#pragma once

// Usage ledger lines as the proxy writes them, for tests that read a ledger of their own.

#include <string>

namespace tovarlen::testing {

// One line, with its newline: `route`, `model`, `tokens` and `cost` are JSON values ("null" allowed),
// `attempts` attempts listed.
inline std::string ledger_line(const std::string& time, const std::string& endpoint, const std::string& route,
                 const std::string& model, const std::string& tokens, const std::string& pricing,
                 const std::string& cost, int attempts = 1) {
    std::string listed;
    for (int i = 0; i < attempts; ++i) {
        listed += std::string(i > 0 ? "," : "") +
                  R"({"model":"m","upstream":"u","status":503,"error":"503","duration_ms":1.000,"waited_ms":0.000})";
    }
    return R"({"time":")" + time + R"(","id":"i","endpoint":")" + endpoint + R"(","route":)" + route +
           R"(,"status":200,"stream":false,"model_asked":null,"model_routed":)" + model +
           R"(,"model_reported":null,"upstream":null,"back_end_request_id":null,"tokens":)" + tokens +
           R"(,"pricing":")" + pricing + R"(","cost_usd":)" + cost +
           R"(,"duration_ms":1.000,"first_byte_ms":null,"stream_broke":false,"client_left":false,"attempts":[)" +
           listed + "]}\n";
}

}  // namespace tovarlen::testing
