/*
 * Works out which model servers answer at a list of addresses and what each one serves. For every
 * address find_servers queues the same run of questions, has fetch_all ask them all, then cuts the
 * flat list of answers back into one slice per address for server_from. This rests on position:
 * the enum, the path table, questions_for and the slicing must agree on the order. The kind is
 * decided by the shape of the JSON that each path returns, and the names and versions kept pass
 * through string_of, which drops unprintable ones.
 */
#include "probe/local_servers.hpp"

#include <boost/json.hpp>
#include <algorithm>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace tovarlen::probe {
namespace {

namespace json = boost::json;

// The questions asked of every address, in this order; then one per protocol, in kProtocols order.
enum Question : std::size_t { OllamaVersion, OllamaTags, LmStudioModels, LlamaProps, VllmVersion, SglangInfo, Models, kFixed };
// Indexed by Question, so a new path needs its enumerator at the same place, before kFixed.
constexpr std::string_view kQuestionPaths[kFixed] = {"/api/version", "/api/tags", "/api/v0/models", "/props",
                                                     "/version",     "/get_server_info", "/v1/models"};

// The answer's JSON object, when it came with 200.
std::optional<json::object> object_of(const Fetched& answer) {
    if (answer.status != 200) {
        return std::nullopt;
    }
    boost::system::error_code error;
    json::value parsed = json::parse(answer.body, error);
    if (error || !parsed.is_object()) {
        return std::nullopt;
    }
    return std::move(parsed.as_object());
}

// A text a server gave that can go into a configuration file and onto a terminal as it is: valid
// UTF-8 without control characters (C0, DEL, C1), of a sensible length. Others are left out.
bool printable(std::string_view text) {
    if (text.empty() || text.size() > 256 || !is_valid_utf8(text)) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // The C1 controls, U+0080 to U+009F, are the byte 0xC2 followed by 0x80 to 0x9F: C2 85 is
        // refused, while C2 A0 (a no-break space) passes.
        const bool c1 = byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (byte < 0x20 || byte == 0x7f || c1) {
            return false;
        }
    }
    return true;
}

// None when the key is missing, not a string or not printable, so callers treat all three alike.
std::optional<std::string> string_of(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    if (value == nullptr || !value->is_string() || !printable(value->as_string())) {
        return std::nullopt;
    }
    return std::string(value->as_string());
}

// Points into object, which must outlive the result; null when the key is missing or holds no
// array.
const json::array* array_of(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value != nullptr ? value->if_array() : nullptr;
}

bool names_embeddings(std::string_view text) {
    return lower_ascii(text).find("embed") != std::string::npos;
}

// An OpenAI-style list's models: embedding models are told by their names.
std::vector<LocalModel> listed_models(std::string_view list) {
    std::vector<LocalModel> models;
    for (std::string& name : listed_model_names(list)) {
        // Worked out first, since the push moves the name away.
        const bool embedding = names_embeddings(name);
        models.push_back({std::move(name), embedding});
    }
    return models;
}

// Ollama's own list: an embedding model's family is a BERT one, or its name says so.
std::vector<LocalModel> ollama_models(const json::object& tags) {
    std::vector<LocalModel> models;
    if (const json::array* listed = array_of(tags, "models")) {
        for (const json::value& entry : *listed) {
            const json::object* model = entry.if_object();
            auto name = model != nullptr ? string_of(*model, "name") : std::nullopt;
            // Entries that are no object or have no printable name are skipped, and the rest of
            // the list still counts.
            if (!name) {
                continue;
            }
            bool embedding = names_embeddings(*name);
            // The name alone can miss one: "all-minilm" has no "embed" in it, but a family of
            // "bert" marks it. A missing family reads as empty and marks nothing.
            if (const json::value* details = model->if_contains("details"); details != nullptr && details->is_object()) {
                embedding = embedding || lower_ascii(string_of(details->as_object(), "family").value_or("")).find("bert") !=
                                             std::string::npos;
            }
            models.push_back({*name, embedding});
        }
    }
    return models;
}

// LM Studio's own list tells each model's type.
std::vector<LocalModel> lm_studio_models(const json::object& list) {
    std::vector<LocalModel> models;
    if (const json::array* data = array_of(list, "data")) {
        for (const json::value& entry : *data) {
            if (const json::object* model = entry.if_object()) {
                if (auto id = string_of(*model, "id")) {
                    // A missing type compares unequal, so such a model counts as a chat model.
                    models.push_back({*id, string_of(*model, "type") == "embeddings"});
                }
            }
        }
    }
    return models;
}

}  // namespace

std::string_view kind_name(ServerKind kind) noexcept {
    switch (kind) {
        case ServerKind::Ollama:
            return "Ollama";
        case ServerKind::LmStudio:
            return "LM Studio";
        case ServerKind::LlamaServer:
            return "llama-server";
        case ServerKind::Vllm:
            return "vLLM";
        case ServerKind::Sglang:
            return "SGLang";
        case ServerKind::OpenAiCompatible:
            break;
    }
    return "OpenAI-compatible server";
}

// Points into models, so it is good only until that vector changes; null when the list is empty or
// holds embedding models only.
const LocalModel* FoundServer::first_chat_model() const {
    for (const LocalModel& model : models) {
        if (!model.embedding) {
            return &model;
        }
    }
    return nullptr;
}

std::vector<std::string> default_addresses() {
    std::vector<std::string> addresses;
    for (const std::uint16_t port : kModelServerPorts) {
        addresses.push_back("127.0.0.1:" + std::to_string(port));
    }
    return addresses;
}

// Text that does not parse, or has no data array, gives an empty list; entries without a printable
// id are left out.
std::vector<std::string> listed_model_names(std::string_view list) {
    std::vector<std::string> names;
    boost::system::error_code error;
    const json::value parsed = json::parse(list, error);
    const json::object* object = error ? nullptr : parsed.if_object();
    const json::array* data = object != nullptr ? array_of(*object, "data") : nullptr;
    if (data == nullptr) {
        return names;
    }
    for (const json::value& entry : *data) {
        if (const json::object* model = entry.if_object()) {
            if (auto id = string_of(*model, "id")) {
                names.push_back(std::move(*id));
            }
        }
    }
    return names;
}

std::string_view protocol_path(Protocol protocol) noexcept {
    for (const EndpointRow& row : kEndpointTable) {
        if (row.protocol == protocol) {
            return row.path;
        }
    }
    return {};
}

bool shows_served(std::optional<int> status) noexcept {
    // 204, 400 and 422 count; 401, 404, 500 and a missing status do not.
    return status && (*status == 400 || *status == 422 || (*status >= 200 && *status < 300));
}

std::vector<FetchRequest> questions_for(std::string_view address) {
    const std::string origin = "http://" + std::string(address);
    std::vector<FetchRequest> questions;
    for (const std::string_view path : kQuestionPaths) {
        questions.push_back({origin + std::string(path), std::nullopt, {}});
    }
    for (const Protocol protocol : kProtocols) {
        questions.push_back({origin + std::string(protocol_path(protocol)), std::string("{}"), {}});
    }
    return questions;
}

std::optional<FoundServer> server_from(std::string_view address, const std::vector<Fetched>& answers) {
    // Reading by index below relies on this count: the 7 fixed answers plus one per protocol.
    if (answers.size() != kFixed + kProtocols.size()) {
        return std::nullopt;
    }
    // Starts as the generic kind, which stands when no branch below sets another and /v1/models
    // has a data array.
    FoundServer found{std::string(address), ServerKind::OpenAiCompatible, std::nullopt, {}, {}};
    const auto ollama_version = object_of(answers[OllamaVersion]);
    const auto ollama_tags = object_of(answers[OllamaTags]);
    const auto lm_studio = object_of(answers[LmStudioModels]);
    const auto props = object_of(answers[LlamaProps]);
    const auto vllm = object_of(answers[VllmVersion]);
    const auto sglang = object_of(answers[SglangInfo]);
    const auto models = object_of(answers[Models]);
    // The first match wins, so the order settles servers that answer several questions: one giving
    // a version at both /get_server_info and /version is taken for SGLang, not vLLM.
    if (ollama_version && ollama_tags && string_of(*ollama_version, "version")) {
        found.kind = ServerKind::Ollama;
        found.version = string_of(*ollama_version, "version");
        found.models = ollama_models(*ollama_tags);
    } else if (lm_studio && array_of(*lm_studio, "data") != nullptr) {
        found.kind = ServerKind::LmStudio;
        found.models = lm_studio_models(*lm_studio);
    } else if (props && (props->contains("default_generation_settings") || props->contains("build_info"))) {
        found.kind = ServerKind::LlamaServer;
        found.version = string_of(*props, "build_info");
    } else if (sglang && string_of(*sglang, "version")) {
        found.kind = ServerKind::Sglang;
        found.version = string_of(*sglang, "version");
    } else if (vllm && string_of(*vllm, "version")) {
        found.kind = ServerKind::Vllm;
        found.version = string_of(*vllm, "version");
    } else if (!models || array_of(*models, "data") == nullptr) {
        return std::nullopt;  // no model server answers here
    }
    // Fills the list for the kinds without one of their own, and for Ollama or LM Studio when
    // theirs gave no usable entry.
    if (found.models.empty()) {
        found.models = listed_models(answers[Models].body);
    }
    // The answer for kProtocols[i] sits just past the fixed ones: the first protocol's is
    // answers[7].
    for (std::size_t i = 0; i < kProtocols.size(); ++i) {
        if (shows_served(answers[kFixed + i].status)) {
            found.protocols.push_back(kProtocols[i]);
        }
    }
    return found;
}

// An address given twice is asked twice and can be reported twice.
std::vector<FoundServer> find_servers(const std::vector<std::string>& addresses) {
    std::vector<FetchRequest> questions;
    for (const std::string& address : addresses) {
        for (FetchRequest& question : questions_for(address)) {
            questions.push_back(std::move(question));
        }
    }
    const std::vector<Fetched> answers = fetch_all(questions, kScanLimits);
    std::vector<FoundServer> found;
    const std::size_t per_address = kFixed + kProtocols.size();
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        // With four protocols, for example, per_address is 11 and the second address owns answers
        // 11 to 21. This holds because fetch_all returns one entry per request, failed ones
        // included.
        const std::vector<Fetched> own(answers.begin() + static_cast<std::ptrdiff_t>(i * per_address),
                                       answers.begin() + static_cast<std::ptrdiff_t>((i + 1) * per_address));
        if (auto server = server_from(addresses[i], own)) {
            found.push_back(std::move(*server));
        }
    }
    return found;
}

}  // namespace tovarlen::probe
