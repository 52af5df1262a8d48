// First run, end to end: `tovarlen init` against mock model servers that answer as each kind
// documents, the file it writes serving requests, and `tovarlen doctor` on healthy and broken
// setups.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <atomic>
#include <thread>

#include "e2e/http_call.hpp"
#include "e2e/mock_backend.hpp"
#include "e2e/proxy_process.hpp"
#include "e2e/raw_socket.hpp"

namespace tovarlen::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Compares the whole target, so a query string or trailing slash makes it false. The list is the
// five protocols that init probes for.
bool is_protocol_path(const std::string& target) {
    for (const char* path : {"/v1/chat/completions", "/v1/messages", "/v1/responses", "/v1/embeddings", "/v1/completions"}) {
        if (target == path) {
            return true;
        }
    }
    return false;
}

// A model server as Ollama documents itself: its version, its own model list and the OpenAI-style
// one, every protocol (an empty object is a 400); chat and Messages requests with a model answered.
bool ollama_like(ServerConnection& connection, const ReceivedRequest& request) {
    // answer_json builds a script for one fixed reply. It is called at once with this connection
    // and request, and its bool becomes the result of the whole script.
    const auto answer = [&](int status, const std::string& body) { return answer_json(status, body)(connection, request); };
    if (request.method == "GET" && request.target == "/api/version") {
        return answer(200, R"({"version":"0.14.2"})");
    }
    if (request.method == "GET" && request.target == "/api/tags") {
        return answer(200, R"({"models":[{"name":"qwen2.5-coder:7b","details":{"family":"qwen2"}},)"
                           R"({"name":"nomic-embed-text","details":{"family":"nomic-bert"}}]})");
    }
    if (request.method == "GET" && request.target == "/v1/models") {
        return answer(200, R"({"object":"list","data":[{"id":"qwen2.5-coder:7b"},{"id":"nomic-embed-text"}]})");
    }
    // This must come before the chat and Messages branches, because they do not look at the body:
    // an empty object sent to /v1/chat/completions would otherwise get a full answer instead of
    // the 400. The 400 is what marks a protocol as served, while a 404 marks it as absent.
    if (request.method == "POST" && is_protocol_path(request.target) && request.body == "{}") {
        return answer(400, R"({"error":{"message":"model is required"}})");
    }
    // The word "local" in this reply and the next is what the tests look for to know that an
    // answer came from this mock.
    if (request.target == "/v1/chat/completions") {
        return answer(200, R"({"id":"c1","model":"qwen2.5-coder:7b","choices":[{"index":0,"message":)"
                           R"({"role":"assistant","content":"local"},"finish_reason":"stop"}],)"
                           R"("usage":{"prompt_tokens":3,"completion_tokens":1}})");
    }
    if (request.target == "/v1/messages") {
        return answer(200, R"({"id":"msg_1","type":"message","role":"assistant","model":"qwen2.5-coder:7b",)"
                           R"("content":[{"type":"text","text":"local"}],"stop_reason":"end_turn",)"
                           R"("usage":{"input_tokens":3,"output_tokens":1}})");
    }
    // Responses, embeddings and completions requests with a real body end here too. This mock
    // shows that it has those protocols but does not run them.
    return answer(404, R"({"error":"not found"})");
}

// llama-server as built in 2025: chat, embeddings and completions, neither Messages nor Responses.
bool llama_like(ServerConnection& connection, const ReceivedRequest& request) {
    const auto answer = [&](int status, const std::string& body) { return answer_json(status, body)(connection, request); };
    if (request.method == "GET" && request.target == "/props") {
        // The build_info text is the version that init prints for this server, in its table and in
        // the comment it writes beside the model.
        return answer(200, R"({"default_generation_settings":{"n_ctx":4096},"build_info":"b5123-abcdef"})");
    }
    if (request.method == "GET" && request.target == "/v1/models") {
        return answer(200, R"({"object":"list","data":[{"id":"gemma-3-4b-it.gguf"}]})");
    }
    // Messages and Responses are left out, so even an empty object sent there falls through to the
    // 404. That difference gives this server three protocols in the written file, where
    // ollama_like gets five.
    const bool served = request.target == "/v1/chat/completions" || request.target == "/v1/embeddings" ||
                        request.target == "/v1/completions";
    if (request.method == "POST" && served && request.body == "{}") {
        return answer(400, R"({"error":{"message":"\"messages\" is required"}})");
    }
    return answer(404, R"({"error":"File Not Found"})");
}

// A provider's API behind a key: its model list for the right key, 401 for any other.
bool keyed_provider(ServerConnection& connection, const ReceivedRequest& request) {
    // The full header value is compared, scheme included, and the key is the one that Doctor's
    // with_key_ exports as TEAM_KEY. Method and target are not checked here: the right key gets
    // the model list on any path, so a test that cares about the path must check the recorded
    // requests.
    if (request.header("authorization") != "Bearer team-key-1") {
        return answer_json(401, R"({"error":{"message":"invalid key"}})")(connection, request);
    }
    return answer_json(200, R"({"data":[{"id":"big-coder"}]})")(connection, request);
}

// A file that cannot be opened gives an empty string, so a missing configuration shows up as a
// failed comparison and not as an exception.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// "  a  b   c" with every run of spaces as one, and times as N.
std::string normalised(const std::string& text) {
    // Spaces are collapsed first, so that the timing pattern, written with single spaces, also
    // matches padded columns: "in  12 ms" becomes "in 12 ms" and then "in N ms". Newlines are left
    // alone, and an indent becomes one space instead of vanishing, which is why many expected
    // lines begin with a space.
    return std::regex_replace(std::regex_replace(text, std::regex(" +"), " "), std::regex(R"(in \d+ ms)"), "in N ms");
}

// Each test gets its own fixture object, hence fresh request records, an empty directory and a
// newly picked port. Within one test they are shared, so requests from an earlier init are still
// in the records later on.
class FirstRun : public ::testing::Test {
protected:
    FirstRun() {
        // The scripts are set before a test can start a process, so the first probe already meets
        // the right kind of server. The recorder refuses with 403: a request sent through the
        // proxy is recorded but gets no further.
        ollama_.set_script(ollama_like);
        llama_.set_script(llama_like);
        proxy_recorder_.set_script(answer_json(403, "{}"));
    }

    // The environment of a user whose shell sends everything through a proxy (which must see
    // nothing unless --online is given), with an OpenAI key.
    Environment user_environment() const {
        const std::string proxy = "http://" + proxy_recorder_.authority();
        // NO_COLOR keeps escape sequences out of text that is compared literally. HOME and
        // XDG_CONFIG_HOME point into the temporary directory, so a run neither reads nor replaces
        // the configuration of whoever runs the tests. The proxy is given under several names and
        // spellings, so that a request honouring one of them would be recorded.
        return {{"NO_COLOR", "1"},
                {"HOME", dir_.path().string()},
                {"XDG_CONFIG_HOME", (dir_.path() / "xdg").string()},
                {"OPENAI_API_KEY", "sk-test-1234567890"},
                {"http_proxy", proxy},
                {"https_proxy", proxy},
                {"HTTPS_PROXY", proxy},
                {"ALL_PROXY", proxy}};
    }

    ExitResult init(std::vector<std::string> more = {}) {
        // Both mock servers are named in a fixed order, Ollama first, and the first test expects
        // that one as the local model. Extra arguments go at the end.
        std::vector<std::string> args = {"init", "--only-scan", "--scan", ollama_.authority(), "--scan",
                                         llama_.authority(), "--port", std::to_string(port_)};
        args.insert(args.end(), more.begin(), more.end());
        return run_to_exit(args, dir_, user_environment());
    }

    // Has to agree with XDG_CONFIG_HOME in user_environment(): init is not told this path and
    // works it out from the environment.
    fs::path config_path() const { return dir_.path() / "xdg" / "tovarlen" / "config.yaml"; }

    MockBackend ollama_;
    MockBackend llama_;
    MockBackend proxy_recorder_;
    TempDir dir_;
    // Only a number is kept here and the fixture holds no socket on it, so the proxy can bind the
    // port later.
    std::uint16_t port_ = free_port();
};

// The steps build on one another: the file from the first init is served, then must survive a
// second init, then is replaced by a forced one. Moving a step changes what the later ones find on
// disk and in the request records.
TEST_F(FirstRun, InitWritesAConfigurationThatServesAndKeepsItUnlessForced) {
    const ExitResult first = init();
    // An assertion that stops the test, since everything below reads what this run wrote.
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    const std::string written = file_text(config_path());
    const std::string ollama = ollama_.authority();
    const std::string llama = llama_.authority();
    // The whole file is compared, so a change to the template's wording, order or blank lines has
    // to be made here too. The other server's model appears only as a commented line, because it
    // would need another endpoint. The exact match also shows that the OpenAI key is written as a
    // variable name and that its value is not in the file.
    EXPECT_EQ(written, "# Written by `tovarlen init`. Keys not given here take their defaults; the README lists them all.\n\n"
                       "server:\n  bind: \"127.0.0.1:" + std::to_string(port_) + "\"\n\n"
                       "llm:\n"
                       "  # Ollama 0.14.2 at " + ollama + "\n"
                       "  endpoint: \"http://" + ollama + "/v1/chat/completions\"\n"
                       "  model: \"qwen2.5-coder:7b\"\n"
                       "  protocols: [\"chat\", \"messages\", \"responses\", \"embeddings\", \"completions\"]\n"
                       "  # Other models found (a different server needs its own endpoint and protocols):\n"
                       "  # model: \"gemma-3-4b-it.gguf\"  # llama-server b5123-abcdef at " + llama + "\n\n"
                       "# Remote services whose key is in the environment: the key is read from the variable at start.\n"
                       "upstreams:\n"
                       "  - name: \"openai\"\n"
                       "    url: \"https://api.openai.com/v1\"\n"
                       "    api_key_env: \"OPENAI_API_KEY\"\n"
                       "    models: []  # the models to send here, e.g. [\"model-name\"]; `tovarlen init --online` lists them\n\n"
                       "aliases:\n"
                       "  # Claude Code's small background model, answered by the local one\n"
                       "  - {match: \"claude-*haiku*\", model: \"qwen2.5-coder:7b\"}\n");
    // The word struct is required, because the function of the same name hides the type.
    struct stat file {};
    ASSERT_EQ(::stat(config_path().c_str(), &file), 0);
    // The mask drops the file type bits and leaves the permissions. Under a common umask of 022 a
    // plainly created file would be 0644 and a directory 0755, so 0600 and 0700 show that init
    // restricts both to the owner.
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(config_path().parent_path().c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0700u);

    // What it found, as a table, then where it wrote and the recipes with the real port and model.
    const std::string out = normalised(first.out);
    // Each expected row ends in a newline straight after its last cell, so trailing padding would
    // fail the match as well.
    EXPECT_NE(out.find(" address server version serves models\n"), std::string::npos) << first.out;
    // The embedding model is listed with a mark, while the chat model stands without one and is
    // the one chosen as the local model below.
    EXPECT_NE(out.find(" " + ollama + " Ollama 0.14.2 chat, messages, responses, embeddings, completions "
                       "qwen2.5-coder:7b, nomic-embed-text (embeddings)\n"),
              std::string::npos)
        << first.out;
    EXPECT_NE(out.find(" " + llama + " llama-server b5123-abcdef chat, embeddings, completions gemma-3-4b-it.gguf\n"),
              std::string::npos)
        << first.out;
    EXPECT_NE(out.find("Local model: qwen2.5-coder:7b on Ollama at " + ollama + "\n"), std::string::npos);
    EXPECT_NE(out.find("Key found: OPENAI_API_KEY, upstream openai (models to fill in; --online lists them)\n"),
              std::string::npos);
    const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
    // Searched in the raw output, not the normalised one, because the indentation belongs to
    // snippets a user will copy. It is one continuous string, so the order of the recipes and the
    // blank lines between them are checked too.
    EXPECT_NE(first.out.find("\nWrote " + config_path().string() + "\n\nStart tovarlen:\n  tovarlen -c " +
                             config_path().string() + "\n\nClaude Code:\n  export ANTHROPIC_BASE_URL=" + origin +
                             "\n  export ANTHROPIC_AUTH_TOKEN=unused\n  export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1\n"
                             "  export ANTHROPIC_MODEL=qwen2.5-coder:7b\n  claude\n\n"
                             "Codex (~/.codex/config.toml), with TOVARLEN_KEY=unused in the environment:\n"
                             "  model = \"qwen2.5-coder:7b\"\n  model_provider = \"tovarlen\"\n\n"
                             "  [model_providers.tovarlen]\n  name = \"tovarlen\"\n  base_url = \"" + origin + "/v1\"\n"
                             "  wire_api = \"responses\"\n  env_key = \"TOVARLEN_KEY\"\n\n"
                             "OpenAI SDK:\n  OpenAI(base_url=\"" + origin + "/v1\", api_key=\"unused\")  # model=\"qwen2.5-coder:7b\"\n"),
              std::string::npos)
        << first.out;
    // Nothing went off this machine: the proxy every request would have gone through saw none.
    EXPECT_TRUE(proxy_recorder_.requests().empty());

    // The file is used: chat for the local model, and Claude Code's small model by its alias.
    {
        // The -c argument names the file init wrote, so that file supplies the settings and the
        // "{}" text adds none. The surrounding block ends this proxy's lifetime before init runs
        // again.
        const ProxyProcess proxy(port_, "{}\n", {"-c", config_path().string()}, user_environment());
        const HttpReply chat = post_json(proxy.url("/v1/chat/completions"),
                                         R"({"model":"qwen2.5-coder:7b","messages":[{"role":"user","content":"hi"}]})");
        EXPECT_EQ(chat.status, 200) << chat.body;
        EXPECT_EQ(chat.header("x-tovarlen-route"), "local");
        // The requested name is not a model of the mock server. It matches the alias
        // claude-*haiku* with the first star empty and the second taking "-4-5", so it should be
        // answered by qwen2.5-coder:7b.
        const HttpReply messages =
            post_json(proxy.url("/v1/messages"),
                      R"({"model":"claude-haiku-4-5","max_tokens":10,"messages":[{"role":"user","content":"hi"}]})",
                      {"anthropic-version: 2023-06-01"});
        EXPECT_EQ(messages.status, 200) << messages.body;
        EXPECT_NE(messages.body.find(R"("text":"local")"), std::string::npos);
    }
    std::vector<std::string> served;
    for (const ReceivedRequest& request : ollama_.requests()) {
        // The record also holds init's own model list requests and its empty-object probes.
        // Dropping both leaves just the requests that the proxy passed on.
        if (request.body != "{}" && request.method == "POST") {
            served.push_back(request.target + " " + json::parse(request.body).at("model").as_string().c_str());
        }
    }
    // The second entry carries the local model's name and not the claude one, which shows that the
    // alias rewrites the model before the request is forwarded.
    EXPECT_EQ(served, (std::vector<std::string>{"/v1/chat/completions qwen2.5-coder:7b", "/v1/messages qwen2.5-coder:7b"}));

    // A second run keeps the file; --force replaces it, here with the other server.
    const ExitResult again = init();
    // The refusal is a failing status with a message on the error stream, and the file must still
    // hold exactly the text read after the first run.
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "tovarlen init: " + config_path().string() +
                             " exists and is kept: `tovarlen init --force` replaces it\n");
    EXPECT_EQ(file_text(config_path()), written);
    // Both servers are still scanned, as init() always names them, so --local has to win over the
    // Ollama server that was chosen before. It takes the base URL ending in /v1, and the written
    // endpoint is that URL plus /chat/completions.
    const ExitResult forced = init({"--force", "--local", "http://" + llama + "/v1"});
    ASSERT_EQ(forced.status, 0) << forced.err;
    const std::string replaced = file_text(config_path());
    EXPECT_NE(replaced.find("  endpoint: \"http://" + llama + "/v1/chat/completions\"\n  model: \"gemma-3-4b-it.gguf\"\n"
                            "  protocols: [\"chat\", \"embeddings\", \"completions\"]\n"),
              std::string::npos)
        << replaced;
    // Checked again because replacing a file can create a new one, whose mode would not follow
    // from the old one.
    ASSERT_EQ(::stat(config_path().c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
}

TEST_F(FirstRun, InitAsksOffThisMachineOnlyWhenTold) {
    // Calls run_to_exit directly, since init() would add --only-scan and the mock servers. The
    // address is a private one outside the loopback range, and the refusal must come before a
    // configuration is written.
    const ExitResult refused = run_to_exit({"init", "--scan", "10.1.2.3:8000"}, dir_, user_environment());
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "tovarlen init: 10.1.2.3:8000 is not on this machine: add --online to ask it\n");
    EXPECT_FALSE(fs::exists(config_path()));

    // --online lists the provider's models, which goes through the user's proxy.
    const ExitResult online = init({"--online", "-o", "online.yaml"});
    // Failing to list a provider's models is reported but is not fatal: the recorder's 403 makes
    // the listing fail, yet the status stays 0 and the file is written.
    EXPECT_EQ(online.status, 0) << online.err;
    EXPECT_NE(online.err.find("tovarlen init: could not list the models of openai:"), std::string::npos) << online.err;
    // Has to stop the test when it fails, because the next line reads the first element.
    ASSERT_FALSE(proxy_recorder_.requests().empty());
    // A bare host and port is the target form of a CONNECT request: the client asked the proxy for
    // a TLS tunnel. The 403 means the tunnel is never opened, so the test does not depend on the
    // real service.
    EXPECT_EQ(proxy_recorder_.requests()[0].target, "api.openai.com:443");
    EXPECT_TRUE(fs::exists(dir_.path() / "online.yaml"));
}

// A server as small as Python's http.server: one connection at a time, a listen backlog of 5,
// each request answered 404 after `delay`; or, with `answers` false, never a byte.
class SmallServer {
public:
    // If the socket cannot be made, the descriptor is -1 and bind fails, which leads to the throw
    // below. Close-on-exec keeps the listening socket out of the programs the tests start.
    SmallServer(std::chrono::milliseconds delay, bool answers) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // The zeroed port lets the kernel pick a free one, and getsockname then reads it back into
        // the same structure.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 5) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no listening socket");
        }
        port_ = ntohs(address.sin_port);
        // Started last in the constructor, once the socket listens and the members it uses are
        // initialised. The thread keeps a pointer to this object, so the object has to stay where
        // it is until the destructor has joined it.
        thread_ = std::thread([this, delay, answers] {
            while (!stop_) {
                const int client = ::accept(fd_, nullptr, nullptr);
                // This is the way out when the destructor shuts the listening socket down while
                // accept is waiting.
                if (client < 0) {
                    return;
                }
                char buffer[4096];
                // The request's content does not matter, so the result is unused. The call makes
                // the server wait until the client has sent something before it answers or falls
                // silent.
                [[maybe_unused]] const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
                if (!answers) {
                    // Kept open on purpose: closing it would end the client's wait at once,
                    // whereas an open connection without a byte forces the client to rely on its
                    // own time limit.
                    held_.push_back(client);
                    continue;
                }
                // Sleeping on the only thread makes the server serial. With a delay of 300 ms, ten
                // requests sent together take about 3 seconds, and the later ones wait in the
                // backlog.
                std::this_thread::sleep_for(delay);
                const std::string answer = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
                // MSG_NOSIGNAL matters when the client has already given up: without it the write
                // could raise SIGPIPE and end the whole test program.
                [[maybe_unused]] const ssize_t sent = ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
                ::close(client);
            }
        });
    }
    ~SmallServer() {
        // The flag is set before the shutdown, so a thread that is busy with a client instead of
        // waiting in accept leaves at its next loop test.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // The join comes before the loop over held_, since the thread may still be adding to it
        // until then.
        thread_.join();
        for (const int client : held_) {
            ::close(client);
        }
    }
    std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    // Has no lock: the thread alone touches it while running, and the destructor reads it only
    // after the join.
    std::vector<int> held_;
    std::thread thread_;
};

// A slow server with a backlog of 5, and one that takes connections and never answers: init
// still finishes, finds the working server, and says what it asked.
TEST_F(FirstRun, InitFinishesBesideASmallServerAndOneThatNeverAnswers) {
    const SmallServer slow(std::chrono::milliseconds(300), true);
    const SmallServer silent(std::chrono::milliseconds(0), false);
    const auto began = std::chrono::steady_clock::now();
    // The working server is named last, after the two difficult ones, so it must still be found
    // with them in the list. The 60 seconds allowed here exceed the 35 asserted below, which
    // leaves a slow run room to finish and be measured.
    const ExitResult run = run_to_exit({"init", "--only-scan", "--scan", slow.authority(), "--scan", silent.authority(),
                                        "--scan", ollama_.authority(), "--port", std::to_string(port_)},
                                       dir_, user_environment(), std::chrono::seconds(60));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(35));
    EXPECT_NE(run.out.find(ollama_.authority()), std::string::npos) << run.out;
    EXPECT_TRUE(fs::exists(config_path()));
}

// The doctor's lines for a configuration, with the exit status.
class Doctor : public ::testing::Test {
protected:
    Doctor() {
        ollama_.set_script(ollama_like);
        llama_.set_script(llama_like);
        provider_.set_script(keyed_provider);
    }

    std::string config(const std::string& local_endpoint, const std::string& model) const {
        // The keyed provider appears twice, as the default remote and as the upstream named team,
        // so the doctor reports on it under both headings. No protocols are listed, which leaves
        // the doctor to find out what the local server offers. The relative ledger directory ends
        // up under the temporary directory.
        return "server:\n  bind: \"127.0.0.1:" + std::to_string(port_) + "\"\n  upstream_url: \"" +
               provider_.base_url() + "\"\n" + "llm:\n  endpoint: \"" + local_endpoint + "\"\n  model: \"" + model +
               "\"\nupstreams:\n  - {name: team, url: \"" + provider_.base_url() +
               "\", api_key_env: TEAM_KEY, models: [big-coder]}\nusage:\n  dir: ledger\n";
    }

    ExitResult doctor(const std::string& config_text, const Environment& env, std::vector<std::string> more = {}) {
        // Overwrites the same file on each call, so a test can go through several configurations
        // in one directory. The doctor gets no path and picks the file up under this name.
        dir_.write("tovarlen.yaml", config_text);
        std::vector<std::string> args = {"doctor"};
        args.insert(args.end(), more.begin(), more.end());
        return run_to_exit(args, dir_, env);
    }

    // The key value has to match the one keyed_provider accepts. No proxy variables are set, in
    // keeping with the "(direct)" in the expected lines.
    const Environment with_key_ = {{"NO_COLOR", "1"}, {"TEAM_KEY", "team-key-1"}};
    MockBackend ollama_;
    MockBackend llama_;
    MockBackend provider_;
    TempDir dir_;
    std::uint16_t port_ = free_port();
};

TEST_F(Doctor, AHealthySetup) {
    const ExitResult result = doctor(config(ollama_.chat_url(), "qwen2.5-coder:7b"), with_key_);
    EXPECT_EQ(result.status, 0) << result.out;
    const std::string ledger = (dir_.path() / "ledger").string();
    // The full output is compared, so the order of the checks is fixed and an additional warning
    // would fail the test.
    EXPECT_EQ(normalised(result.out),
              "ok configuration loaded from tovarlen.yaml\n"
              "ok listen 127.0.0.1:" + std::to_string(port_) + " is free\n"
              "ok local model " + ollama_.base_url() + " answered in N ms (direct)\n"
              "ok local model it serves llm.model qwen2.5-coder:7b\n"
              "ok local model it serves chat, messages, responses, embeddings, completions\n"
              "ok upstream team its key comes from $TEAM_KEY\n"
              "ok upstream team " + provider_.base_url() + " answered in N ms (direct)\n"
              "ok upstream team Claude Code's Messages requests for its models are translated to chat completions\n"
              "ok default remote " + provider_.base_url() + " answered in N ms (direct)\n"
              "ok ledger " + ledger + " will be made at start\n");
    // Nothing that could run a model: model lists, and empty objects on the local server only.
    for (const ReceivedRequest& request : provider_.requests()) {
        EXPECT_EQ(request.method + " " + request.target, "GET /v1/models");
    }
    for (const ReceivedRequest& request : ollama_.requests()) {
        // An empty object names no model, so the mock can only reject it. A POST with any other
        // body would mean that the doctor had asked for real work.
        EXPECT_TRUE(request.method == "GET" || request.body == "{}") << request.target << " " << request.body;
    }
}

TEST_F(Doctor, EachBrokenSetupSaysWhatToDo) {
    struct Case {
        std::string what;
        std::string config;
        Environment env;
        int status;
        std::vector<std::string> lines;  // each in the output, spaces normalised
    };
    // A port picked as free and left without a listener stands for the stopped server. The first
    // case cuts 17 characters, the length of "/chat/completions", to get the base URL ending in
    // /v1 that the doctor prints.
    const std::string closed = "http://127.0.0.1:" + std::to_string(free_port()) + "/v1/chat/completions";
    // Each case changes one thing from the healthy setup. The first three are failures and expect
    // status 1. The last gives only warnings and expects 0, because missing protocols are
    // translated and the setup still works.
    const Case cases[] = {
        {"a stopped back end", config(closed, "m"), with_key_, 1,
         {"fail local model no answer from " + closed.substr(0, closed.size() - 17) + ": ",
          " -> start the model server, or correct llm.endpoint in tovarlen.yaml\n"}},
        {"a wrong model", config(ollama_.chat_url(), "qwen3:8b"), with_key_, 1,
         {"fail local model llm.model qwen3:8b is not among its models: qwen2.5-coder:7b, nomic-embed-text\n",
          " -> set llm.model in tovarlen.yaml to one of them\n"}},
        {"a missing key variable", config(ollama_.chat_url(), "qwen2.5-coder:7b"), {{"NO_COLOR", "1"}}, 1,
         {"fail upstream team api_key_env names TEAM_KEY, which is not set (or empty) here\n",
          " -> export TEAM_KEY with the key where tovarlen starts\n"}},
        {"a server without /v1/messages", config(llama_.chat_url(), "gemma-3-4b-it.gguf"), with_key_, 0,
         {"warn local model Claude Code's Messages requests are translated to chat completions: POST " +
              llama_.base_url() + "/messages answered 404\n",
          "warn local model Codex's Responses requests are translated to chat completions: POST " +
              llama_.base_url() + "/responses answered 404\n",
          " -> list only what it serves in llm.protocols in tovarlen.yaml, which spares the first 404\n",
          "ok local model it serves chat, embeddings, completions\n"}},
    };
    for (const Case& c : cases) {
        const ExitResult result = doctor(c.config, c.env);
        EXPECT_EQ(result.status, c.status) << c.what << "\n" << result.out;
        const std::string out = normalised(result.out);
        for (const std::string& line : c.lines) {
            // Each line is searched for separately, so extra output and a different order are
            // accepted. The case name and raw output are printed because one loop runs all the
            // cases.
            EXPECT_NE(out.find(line), std::string::npos) << c.what << ": " << line << "\n" << result.out;
        }
    }
}

TEST_F(Doctor, ThePortTakenByAnotherProgramOrByTovarlen) {
    {
        // The block limits how long the port stays occupied, and the second half of the test uses
        // the fixture's own port instead.
        BusyPort busy;
        const std::string text = config(ollama_.chat_url(), "qwen2.5-coder:7b");
        // Swaps the fixture's port for the occupied one in the finished text, as config() always
        // writes port_.
        const std::string bound = std::regex_replace(text, std::regex(std::to_string(port_)), std::to_string(busy.port()));
        const ExitResult result = doctor(bound, with_key_);
        EXPECT_EQ(result.status, 1);
        const std::string out = normalised(result.out);
        // The expected text stops after the colon because the suggested port can differ from run
        // to run.
        EXPECT_NE(out.find("fail listen 127.0.0.1:" + std::to_string(busy.port()) + " is in use by another program\n"
                           " -> stop it, or set server.bind in tovarlen.yaml to a free address, e.g. 127.0.0.1:"),
                  std::string::npos)
            << result.out;
    }
    const std::string text = config(ollama_.chat_url(), "qwen2.5-coder:7b");
    // Runs with the same text the doctor reads next, so both mean the same address. It has to stay
    // alive until the doctor has finished.
    const ProxyProcess running(port_, text, {}, with_key_);
    const ExitResult result = doctor(text, with_key_, {"--json"});
    // A port held by tovarlen itself is not a failure, unlike the one held by another program
    // above.
    EXPECT_EQ(result.status, 0) << result.out;
    const json::value report = json::parse(result.out);
    EXPECT_EQ(report.at("ok"), json::value(true));
    // Index 1 is the listen check, which follows the configuration check just as in the text
    // output. Comparing parsed values makes spacing and key order irrelevant, and fix must be
    // present as null when there is nothing to do.
    EXPECT_EQ(report.at("checks").as_array()[1],
              json::parse(R"({"status":"ok","check":"listen","detail":"tovarlen already serves 127.0.0.1:)" +
                          std::to_string(port_) + R"(","fix":null})"));
}

}  // namespace
}  // namespace tovarlen::e2e
