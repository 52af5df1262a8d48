/*
 * Builds the answers that need only the shared state and no request body, so the router can send
 * them straight from the head. Health is a fixed text and the model list is written from the
 * configuration; the shared counters render statistics and metrics, the latter also taking figures
 * from the log, the ledger and the back ends' health.
 */
#include "surface/info_handlers.hpp"

#include <set>

#include "json/writer.hpp"
#include "logging/lost_lines.hpp"
#include "surface/responses.hpp"

namespace tovarlen {
namespace {

void model_entry(json::Writer& w, std::string_view id, std::string_view owner) {
    w.begin_object();
    w.key("created");
    w.integer(1700000000);
    w.key("id");
    w.string(id);
    w.key("object");
    w.string("model");
    w.key("owned_by");
    w.string(owner);
    w.end_object();
}

}  // namespace

http_server::Response health_handler(const AppState&) {
    return json_response(200, R"({"service":"tovarlen","status":"healthy","version":")" TOVARLEN_VERSION R"("})");
}

http_server::Response models_handler(const AppState& state) {
    std::string body;
    json::Writer w(body);
    w.begin_object();
    w.key("data");
    w.begin_array();
    model_entry(w, state.config.llm.model, "tovarlen");
    // Views into the configuration, which outlives the call. Seeding it with the local model keeps
    // an upstream from listing that one again; with upstreams a [x, y] and b [y, z], y appears
    // once, owned by a.
    std::set<std::string_view> listed{state.config.llm.model};
    for (const UpstreamConfig& upstream : state.config.upstreams) {
        for (const std::string& model : upstream.models) {
            if (listed.insert(model).second) {
                model_entry(w, model, upstream.name);
            }
        }
    }
    w.end_array();
    w.key("object");
    w.string("list");
    w.end_object();
    return json_response(200, std::move(body));
}

http_server::Response stats_handler(const AppState& state) {
    return json_response(200, state.counters->report(state.config));
}

http_server::Response metrics_handler(const AppState& state) {
    http_server::Response response;
    response.headers.push_back({"content-type", "text/plain; version=0.0.4; charset=utf-8"});
    // Without a ledger its lost lines count as zero; the empty list is filled below.
    ProcessCounts process{logging::lost_lines(), state.ledger ? state.ledger->lost_lines() : std::uint64_t{0}, {}};
    for (const BackEndHealth::State& back_end : state.health->states()) {
        process.back_ends_up.emplace_back(back_end.back_end, back_end.up);
    }
    response.body = state.counters->metrics(process);
    return response;
}

}  // namespace tovarlen
