/*
 * Checks how a model server is recognised from the answers its address gives, with the answers
 * made up here instead of fetched. answers_of() walks the questions the probe would ask and builds
 * one answer per question in the same order, and server_from() turns that list into a found server
 * or nothing. protocols_of() and models_of() flatten the result into strings, so that a table row
 * can state what is expected as plain text. The cases cover telling the kinds apart, reading
 * protocols from status codes, and dropping unusable text.
 */
#include "probe/local_servers.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tovarlen::probe {
namespace {

// The answers an address gives: status and body per question path ("POST /v1/messages" for the
// protocols' probes); anything not listed is a 404.
std::vector<Fetched> answers_of(const std::map<std::string, std::pair<int, std::string>>& given) {
    std::vector<Fetched> answers;
    for (const FetchRequest& question : questions_for("127.0.0.1:9")) {
        const std::string path = question.url.substr(std::string("http://127.0.0.1:9").size());
        // A question that has a body is looked up as "POST " and its path, so it never picks up
        // the answer listed for a plain GET.
        const auto found = given.find((question.body ? "POST " : "") + path);
        Fetched answer;
        answer.status = found == given.end() ? 404 : found->second.first;
        answer.body = found == given.end() ? "" : found->second.second;
        answers.push_back(answer);
    }
    return answers;
}

std::string protocols_of(const FoundServer& server) {
    std::string names;
    for (const Protocol protocol : server.protocols) {
        names += std::string(protocol_name(protocol)) + " ";
    }
    return names;
}

std::string models_of(const FoundServer& server) {
    std::string names;
    for (const LocalModel& model : server.models) {
        // An embedding model is marked, so "bge" comes out as "bge(e) ". The space follows the
        // last name too, and the expected strings below need it.
        names += model.name + (model.embedding ? "(e) " : " ");
    }
    return names;
}

TEST(LocalServers, EachKindByWhatItDocuments) {
    // A 400 to a probe still shows that the path is served, and so does the 422 in the LM Studio
    // case. A 404 does not, nor does llama-server's 500, which is why chat is missing from its
    // expected protocols.
    const std::pair<int, std::string> served{400, R"({"error":"bad request"})"};
    const std::string openai_list = R"({"object":"list","data":[{"id":"qwen3-8b"},{"id":"text-embedding-nomic"}]})";
    struct Case {
        std::string kind;
        std::map<std::string, std::pair<int, std::string>> answers;
        std::string version, models, protocols;
    };
    // Ollama and LM Studio give two lists that differ, and the models expected are those of their
    // own list, not of /v1/models. To mark embedding models, all-minilm has its family "bert" and
    // bge its type, while text-embedding-nomic has nothing but its id to go by.
    const Case cases[] = {
        {"Ollama",
         {{"/api/version", {200, R"({"version":"0.14.2"})"}},
          {"/api/tags", {200, R"({"models":[{"name":"qwen2.5-coder:7b","details":{"family":"qwen2"}},)"
                              R"({"name":"nomic-embed-text:latest","details":{"family":"nomic-bert"}},)"
                              R"({"name":"all-minilm","details":{"family":"bert"}}]})"}},
          {"/v1/models", {200, openai_list}},
          {"POST /v1/chat/completions", served}, {"POST /v1/messages", served}, {"POST /v1/responses", served},
          {"POST /v1/embeddings", served}, {"POST /v1/completions", served}},
         "0.14.2", "qwen2.5-coder:7b nomic-embed-text:latest(e) all-minilm(e) ",
         "chat messages responses embeddings completions "},
        {"LM Studio",
         {{"/api/v0/models", {200, R"({"data":[{"id":"qwen/qwen3-8b","type":"llm"},{"id":"bge","type":"embeddings"}]})"}},
          {"/v1/models", {200, openai_list}},
          {"POST /v1/chat/completions", served}, {"POST /v1/responses", {422, "{}"}}},
         "", "qwen/qwen3-8b bge(e) ", "chat responses "},
        {"llama-server",
         {{"/props", {200, R"({"default_generation_settings":{},"build_info":"b6000-abc"})"}},
          {"/v1/models", {200, R"({"data":[{"id":"model.gguf"}]})"}},
          {"POST /v1/chat/completions", {500, "{}"}}, {"POST /v1/messages", served}},
         "b6000-abc", "model.gguf ", "messages "},
        {"vLLM", {{"/version", {200, R"({"version":"0.11.0"})"}}, {"/v1/models", {200, openai_list}}},
         "0.11.0", "qwen3-8b text-embedding-nomic(e) ", ""},
        {"SGLang", {{"/get_server_info", {200, R"({"version":"0.5.1","tp_size":1})"}}, {"/v1/models", {200, openai_list}}},
         "0.5.1", "qwen3-8b text-embedding-nomic(e) ", ""},
        {"OpenAI-compatible server", {{"/v1/models", {200, openai_list}}, {"POST /v1/chat/completions", served}}, "",
         "qwen3-8b text-embedding-nomic(e) ", "chat "},
    };
    for (const Case& c : cases) {
        const auto found = server_from("127.0.0.1:9", answers_of(c.answers));
        ASSERT_TRUE(found.has_value()) << c.kind;
        EXPECT_EQ(kind_name(found->kind), c.kind);
        EXPECT_EQ(found->version.value_or(""), c.version) << c.kind;
        EXPECT_EQ(models_of(*found), c.models) << c.kind;
        EXPECT_EQ(protocols_of(*found), c.protocols) << c.kind;
        EXPECT_EQ(found->base_url(), "http://127.0.0.1:9/v1");
    }
}

TEST(LocalServers, NoModelServerAndTextsThatCannotBeWrittenAsTheyAre) {
    EXPECT_FALSE(server_from("127.0.0.1:9", answers_of({})).has_value());
    // A 200 alone is not enough: the body must be JSON, and in the next check "data" must be a
    // list, not a string.
    EXPECT_FALSE(server_from("127.0.0.1:9", answers_of({{"/v1/models", {200, "<html>"}}})).has_value());
    EXPECT_FALSE(server_from("127.0.0.1:9", answers_of({{"/v1/models", {200, R"({"data":"x"})"}}})).has_value());
    // A model whose name would steer a terminal or break a line of the file is left out, and so
    // is such a version.
    const auto found = server_from(
        "127.0.0.1:9", answers_of({{"/version", {200, "{\"version\":\"1\\u001b[2J\"}"}},
                                   {"/v1/models", {200, "{\"data\":[{\"id\":\"evil\\nname\"},{\"id\":\"\\u0085x\"},"
                                                        "{\"id\":\"ok\"},{\"id\":\"\"},{\"id\":7}]}"}}}));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->kind, ServerKind::OpenAiCompatible);  // its version is no usable text
    // Of the five ids, the ones with a newline, with the control character U+0085, with no text
    // and with a number are dropped. A bad entry costs only itself, not the whole list.
    EXPECT_EQ(models_of(*found), "ok ");
    EXPECT_EQ(found->first_chat_model()->name, "ok");
}

}  // namespace
}  // namespace tovarlen::probe
