#pragma once

// Model servers running on this machine, found by asking each address what the kinds of server
// document: their version and model lists, and whether each protocol's endpoint is there (a
// request that cannot run a model, an empty JSON object, answered 400 or 422 where it is served and
// 404 where not). Nothing is asked of an address off this machine unless the caller allows it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/fetch.hpp"
#include "types/endpoint.hpp"

namespace tovarlen::probe {

enum class ServerKind { Ollama, LmStudio, LlamaServer, Vllm, Sglang, OpenAiCompatible };
std::string_view kind_name(ServerKind kind) noexcept;

struct LocalModel {
    std::string name;
    bool embedding = false;  // serves embeddings only: never a chat model
};

struct FoundServer {
    std::string address;  // "127.0.0.1:11434"
    ServerKind kind;
    std::optional<std::string> version;
    std::vector<LocalModel> models;
    std::vector<Protocol> protocols;  // served, in kProtocols order

    std::string base_url() const { return "http://" + address + "/v1"; }
    // Its first model that is no embedding model.
    const LocalModel* first_chat_model() const;
};

// The ports the kinds of server listen on by default (Ollama, LM Studio, llama-server twice, vLLM,
// SGLang), and the loopback addresses made of them, in the order servers are reported.
inline constexpr std::uint16_t kModelServerPorts[] = {11434, 1234, 8080, 8081, 8000, 30000};
std::vector<std::string> default_addresses();

// What is asked of one address, and what its answers tell (none when no model server answered).
std::vector<FetchRequest> questions_for(std::string_view address);
std::optional<FoundServer> server_from(std::string_view address, const std::vector<Fetched>& answers);

// How long a scan waits: a server on this machine connects at once, but a slow one (a busy machine,
// a model loading) may take seconds to answer; the whole scan never takes longer than its run limit.
inline constexpr FetchLimits kScanLimits{.connect = std::chrono::seconds(1), .answer = std::chrono::seconds(5),
                                         .run = std::chrono::seconds(30)};

// The model servers at the addresses, all asked together (a few requests at a time to each), in
// the order of the addresses.
std::vector<FoundServer> find_servers(const std::vector<std::string>& addresses);

// The model names of an OpenAI-style list, {"data":[{"id":...}]}, in its order.
std::vector<std::string> listed_model_names(std::string_view list);

// The path of a protocol's requests at a server ("/v1/messages").
std::string_view protocol_path(Protocol protocol) noexcept;
// Whether a status answering an empty JSON object shows the endpoint served.
bool shows_served(std::optional<int> status) noexcept;

}  // namespace tovarlen::probe
