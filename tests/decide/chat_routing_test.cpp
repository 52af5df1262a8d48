#include "decide/chat_routing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovarlen {
namespace {

using http_server::Headers;

ChatMessage message(MessageRole role, std::string text) {
    ChatMessage result;
    result.role = role;
    result.content.value = std::move(text);
    return result;
}

// "role:text" per message, so a mismatch shows which message moved or went missing.
std::vector<std::string> describe(const std::vector<ChatMessage>& messages) {
    std::vector<std::string> lines;
    for (const ChatMessage& m : messages) {
        lines.push_back(std::string(role_name(m.role)) + ":" + m.content.text_content());
    }
    return lines;
}

Config two_upstreams() {
    Config config;
    config.server.upstream_url = "https://default.example/v1";
    config.upstreams = {
        {.name = "first", .url = "https://one.example/v1", .api_key = "key-one", .models = {"alpha", "shared"}},
        {.name = "second", .url = "https://two.example/v1/", .models = {"beta"}},
        {.name = "third", .url = "http://three.example", .api_key = "key-three", .models = {"gamma", "shared"}},
    };
    return config;
}

TEST(ResolveUpstream, FirstListingUpstreamElseServerUrlWithoutKey) {
    struct Case {
        std::string model;
        std::string url;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"alpha", "https://one.example/v1", "key-one"},
        {"beta", "https://two.example/v1/", std::nullopt},
        {"gamma", "http://three.example", "key-three"},
        {"shared", "https://one.example/v1", "key-one"},
        {"Alpha", "https://default.example/v1", std::nullopt},
        {"alpha ", "https://default.example/v1", std::nullopt},
        {"", "https://default.example/v1", std::nullopt},
        {"unknown", "https://default.example/v1", std::nullopt},
    };
    const Config config = two_upstreams();
    for (const auto& c : cases) {
        const UpstreamSelection selection = resolve_upstream(config, c.model);
        EXPECT_EQ(selection.url, c.url) << c.model;
        EXPECT_EQ(selection.api_key, c.key) << c.model;
    }
}

TEST(ResolveUpstream, EmptyListAlwaysFallsBackToServerUrl) {
    Config config;
    config.server.upstream_url = "http://fallback.example/v1";
    for (const char* model : {"alpha", "qwen2-vl-7b-instruct-q4_k_m", ""}) {
        const UpstreamSelection selection = resolve_upstream(config, model);
        EXPECT_EQ(selection.url, "http://fallback.example/v1") << model;
        EXPECT_FALSE(selection.api_key.has_value()) << model;
    }
}

TEST(OutboundChatUrl, JoinsAsPlainText) {
    struct Case {
        std::string base;
        std::string expected;
    };
    const Case cases[] = {
        {"https://one.example/v1", "https://one.example/v1/chat/completions"},
        {"https://one.example/v1/", "https://one.example/v1//chat/completions"},
        {"http://h:8081", "http://h:8081/chat/completions"},
        {"", "/chat/completions"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outbound_chat_url({c.base, std::nullopt, "default"}), c.expected);
    }
}

TEST(ClientAuthorization, FirstHeaderWithVisibleAsciiAndTabsOnly) {
    struct Case {
        std::string label;
        Headers headers;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"absent", {{"x-other", "Bearer a"}}, std::nullopt},
        {"bearer", {{"authorization", "Bearer sk-1"}}, "Bearer sk-1"},
        {"other scheme kept", {{"authorization", "Basic dTpw"}}, "Basic dTpw"},
        {"empty kept", {{"authorization", ""}}, ""},
        {"tab and edges", {{"authorization", "\t ~!Bearer x\t"}}, "\t ~!Bearer x\t"},
        {"byte above 0x7e", {{"authorization", "Bearer caf\xc3\xa9"}}, std::nullopt},
        {"delete byte", {{"authorization", "Bearer \x7f"}}, std::nullopt},
        {"control byte", {{"authorization", "Bearer\x01"}}, std::nullopt},
        {"first wins", {{"authorization", "one"}, {"authorization", "two"}}, "one"},
        {"bad first hides good second", {{"authorization", "\x80"}, {"authorization", "two"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(client_authorization(c.headers), c.expected) << c.label;
    }
}

TEST(BypassRequested, ExactlyTrueInAnyLetterCase) {
    struct Case {
        Headers headers;
        bool expected;
    };
    const Case cases[] = {
        {{{"x-tovarlen-bypass", "true"}}, true},
        {{{"x-tovarlen-bypass", "TRUE"}}, true},
        {{{"x-tovarlen-bypass", "tRuE"}}, true},
        {{}, false},
        {{{"x-tovarlen-bypass", "1"}}, false},
        {{{"x-tovarlen-bypass", "yes"}}, false},
        {{{"x-tovarlen-bypass", " true"}}, false},
        {{{"x-tovarlen-bypass", "true "}}, false},
        {{{"x-tovarlen-bypass", "\ttrue"}}, false},
        {{{"x-tovarlen-bypass", "tru"}}, false},
        {{{"x-tovarlen-bypass", "truee"}}, false},
        {{{"x-tovarlen-bypass", ""}}, false},
        {{{"x-tovarlen-bypass", "false"}}, false},
        {{{"x-tovarlen-bypass", "tru\xc5"}}, false},
        {{{"x-tovarlen-bypass", "no"}, {"x-tovarlen-bypass", "true"}}, false},
        {{{"x-tovarlen-bypass", "True"}, {"x-tovarlen-bypass", "no"}}, true},
        {{{"x-bypass", "true"}}, false},
    };
    for (const auto& c : cases) {
        const std::string value = c.headers.empty() ? "<none>" : c.headers.front().value;
        EXPECT_EQ(bypass_requested(c.headers), c.expected) << value;
    }
}

TEST(OutboundAuthorization, ConfiguredKeyThenClientValueThenNothing) {
    struct Case {
        std::optional<std::string> key;
        std::optional<std::string> client;
        std::optional<std::string> value;
        std::string source;
    };
    const Case cases[] = {
        {"sk-up", "Bearer client", "Bearer sk-up", "upstream-config"},
        {"sk-up", std::nullopt, "Bearer sk-up", "upstream-config"},
        {"", "Bearer client", "Bearer ", "upstream-config"},
        {std::nullopt, "Basic dTpw", "Basic dTpw", "client-passthrough"},
        {std::nullopt, "", "", "client-passthrough"},
        {std::nullopt, std::nullopt, std::nullopt, "none"},
    };
    for (const auto& c : cases) {
        const OutboundAuthorization auth = outbound_authorization({"https://u/v1", c.key, "default"}, c.client);
        EXPECT_EQ(auth.value, c.value) << c.source;
        EXPECT_EQ(auth.source, c.source);
    }
}

TEST(IsLocalModelRequest, ModelMatchesByteForByte) {
    Config config;
    config.llm.model = "local-7b";
    struct Case {
        std::string model;
        bool expected;
    };
    const Case cases[] = {
        {"local-7b", true},
        {"Local-7b", false},
        {"local-7b ", false},
        {"local", false},
        {"", false},
    };
    for (const auto& c : cases) {
        ChatCompletionRequest request;
        request.model = c.model;
        request.messages.push_back(message(MessageRole::User, "hi"));
        EXPECT_EQ(is_local_model_request(request, config), c.expected) << c.model;
    }
}

TEST(IsFastLocal, ListedIntentAndConfidenceAtThreshold) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::string label;
        std::vector<std::string> intents;
        Intent intent;
        float confidence;
        float threshold;
        bool expected;
    };
    const Case cases[] = {
        {"listed, above", {"SHELL", "META"}, Intent::Shell, 0.9f, 0.8f, true},
        {"lower-case entry", {"shell"}, Intent::Shell, 0.9f, 0.8f, true},
        {"mixed-case entry", {"Simple_Code"}, Intent::SimpleCode, 0.9f, 0.8f, true},
        {"second entry", {"DEBUG", "meta"}, Intent::Meta, 0.9f, 0.8f, true},
        {"equal to threshold", {"SHELL"}, Intent::Shell, 0.8f, 0.8f, true},
        {"one float step below", {"SHELL"}, Intent::Shell, std::nextafter(0.8f, 0.0f), 0.8f, false},
        {"not listed", {"SHELL", "META"}, Intent::Debug, 1.0f, 0.0f, false},
        {"empty list", {}, Intent::Shell, 1.0f, 0.0f, false},
        {"prefix only", {"SHEL"}, Intent::Shell, 1.0f, 0.0f, false},
        {"trailing space", {"SHELL "}, Intent::Shell, 1.0f, 0.0f, false},
        {"underscore differs", {"SIMPLE-CODE"}, Intent::SimpleCode, 1.0f, 0.0f, false},
        {"nan confidence", {"SHELL"}, Intent::Shell, nan, 0.0f, false},
        {"nan threshold", {"SHELL"}, Intent::Shell, 1.0f, nan, false},
        {"zero threshold", {"UNKNOWN"}, Intent::Unknown, 0.0f, 0.0f, true},
    };
    for (const auto& c : cases) {
        Config config;
        config.routing.fast_local_intents = c.intents;
        config.routing.confidence_threshold = c.threshold;
        const IntentClassification classification{c.intent, c.confidence, "r"};
        EXPECT_EQ(is_fast_local(classification, config), c.expected) << c.label;
    }
}

TEST(IsFastLocal, OtherRoutingListsTakeNoPart) {
    Config config;
    config.routing.fast_local_intents = {"SHELL"};
    config.routing.remote_only_intents = {"SHELL"};
    config.routing.local_only_intents = {"DEBUG"};
    config.routing.confidence_threshold = 0.5f;
    EXPECT_TRUE(is_fast_local({Intent::Shell, 0.5f, ""}, config));
    EXPECT_FALSE(is_fast_local({Intent::Debug, 1.0f, ""}, config));
}

// A system text of 10 bytes, then user (100), assistant (50), user (20): non-system costs are
// 300, 250 and 220, and the budget is 2 * limit - 10.
class TruncateForLocal : public ::testing::Test {
protected:
    const ChatMessage system_ = message(MessageRole::System, std::string(10, 's'));
    const ChatMessage first_user_ = message(MessageRole::User, std::string(100, 'u'));
    const ChatMessage assistant_ = message(MessageRole::Assistant, std::string(50, 'a'));
    const ChatMessage last_user_ = message(MessageRole::User, std::string(20, 'v'));
    const std::vector<ChatMessage> conversation_ = {system_, first_user_, assistant_, last_user_};
};

TEST_F(TruncateForLocal, KeepsNewestMessagesThatFitStartingAtUser) {
    struct Case {
        std::uint64_t limit;
        std::vector<ChatMessage> expected;
    };
    const Case cases[] = {
        {10'000, {system_, first_user_, assistant_, last_user_}},
        {390, {system_, first_user_, assistant_, last_user_}},  // budget 770: exactly all
        {389, {system_, last_user_}},                            // 768: assistant kept, then dropped
        {240, {system_, last_user_}},                            // 470: assistant kept, then dropped
        {120, {system_, last_user_}},                            // 230: only the last user fits
        {115, {system_, last_user_}},                            // 220: exactly the last user
        {114, {system_}},                                        // 218: nothing fits
        {5, {system_}},                                          // 0: system text uses it all
        {4, {system_}},                                          // system text over twice the limit
        {0, {system_}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(truncate_for_local(conversation_, c.limit)), describe(c.expected)) << c.limit;
    }
}

TEST_F(TruncateForLocal, SystemAndDeveloperMessagesGoFirstInTheirOrder) {
    const ChatMessage later_system = message(MessageRole::Developer, "later");
    const ChatMessage tool = message(MessageRole::Tool, "tool output");
    const std::vector<ChatMessage> messages = {first_user_, system_, assistant_, later_system, last_user_, tool};
    EXPECT_EQ(describe(truncate_for_local(messages, 10'000)),
              describe({system_, later_system, first_user_, assistant_, last_user_, tool}));
    // The system texts (15 bytes) come off the budget: 2 * 345 - 15 = 675 keeps last user and tool.
    EXPECT_EQ(describe(truncate_for_local(messages, 345)), describe({system_, later_system, last_user_, tool}));
}

TEST_F(TruncateForLocal, EmptyWhenNoUserMessageSurvives) {
    struct Case {
        std::string label;
        std::vector<ChatMessage> messages;
        std::uint64_t limit;
    };
    const Case cases[] = {
        {"nothing fits", {first_user_, last_user_}, 100},
        {"only assistant fits", {first_user_, assistant_}, 125},
        {"no user at all", {assistant_, message(MessageRole::Tool, "t")}, 10'000},
        {"no messages", {}, 10'000},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(truncate_for_local(c.messages, c.limit).empty()) << c.label;
    }
}

TEST_F(TruncateForLocal, StopsAtFirstMessageOverBudget) {
    const ChatMessage old_short = message(MessageRole::User, "old");
    const ChatMessage big = message(MessageRole::User, std::string(1000, 'b'));
    const ChatMessage new_short = message(MessageRole::User, "new");
    // Budget 1000: "new" (203) fits, the big one does not, and nothing older is kept although "old"
    // alone would fit.
    EXPECT_EQ(describe(truncate_for_local({old_short, big, new_short}, 500)), describe({new_short}));
}

TEST_F(TruncateForLocal, ListContentCostsItsExtractedText) {
    ChatMessage with_image;
    with_image.role = MessageRole::User;
    with_image.content.value = std::vector<ContentPart>{
        TextPart{std::string(9, 'x')}, ImageUrlPart{ImageUrl{"data:image/png;base64,AAAA", std::nullopt}},
        TextPart{std::string(10, 'y')}};
    // Text is 9 + 1 (line feed) + 10 = 20 bytes, so the cost is 220.
    EXPECT_EQ(truncate_for_local({with_image}, 110).size(), 1u);
    EXPECT_TRUE(truncate_for_local({with_image}, 109).empty());
}

TEST_F(TruncateForLocal, HugeLimitDoesNotOverflow) {
    EXPECT_EQ(describe(truncate_for_local(conversation_, std::numeric_limits<std::uint64_t>::max())),
              describe(conversation_));
    EXPECT_EQ(describe(truncate_for_local(conversation_, std::uint64_t{1} << 63)), describe(conversation_));
}

TEST(LocalBudgetCut, LimitIsThreeQuartersOfContextRoundedDown) {
    // The largest user text that fits is 2 * limit - 200.
    struct Case {
        std::uint64_t max_context;
        std::uint64_t largest_fitting;
    };
    const Case cases[] = {
        {8192, 12'088},  // limit 6144
        {1000, 1300},    // limit 750
        {1001, 1300},    // limit 750
        {1002, 1302},    // limit 751
        {1003, 1304},    // limit 752
        {134, 0},        // limit 100: only an empty text fits
    };
    for (const auto& c : cases) {
        Config config;
        config.llm.max_context = c.max_context;
        const std::vector<ChatMessage> fits = {message(MessageRole::User, std::string(c.largest_fitting, 'f'))};
        const std::vector<ChatMessage> too_big = {
            message(MessageRole::User, std::string(c.largest_fitting + 1, 'f'))};
        EXPECT_EQ(local_budget_cut(fits, config).size(), 1u) << c.max_context;
        EXPECT_TRUE(local_budget_cut(too_big, config).empty()) << c.max_context;
    }
}

TEST(LocalBudgetCut, SystemTextComesOffTheBudget) {
    Config config;
    config.llm.max_context = 8192;
    const ChatMessage system = message(MessageRole::System, std::string(88, 's'));
    const ChatMessage user = message(MessageRole::User, std::string(12'000, 'u'));
    EXPECT_EQ(local_budget_cut({system, user}, config).size(), 2u);
    const ChatMessage longer = message(MessageRole::User, std::string(12'001, 'u'));
    EXPECT_EQ(describe(local_budget_cut({system, longer}, config)), describe({system}));
}

TEST(LocalBudgetCut, HugeContextDoesNotOverflow) {
    // 3 * 6148914691236517206 wraps to 2 in 64 bits; the true limit is 2^62.
    for (std::uint64_t max_context : {std::uint64_t{6148914691236517206u}, std::numeric_limits<std::uint64_t>::max()}) {
        Config config;
        config.llm.max_context = max_context;
        const std::vector<ChatMessage> messages = {message(MessageRole::User, std::string(5000, 'u'))};
        EXPECT_EQ(local_budget_cut(messages, config).size(), 1u) << max_context;
    }
}

TEST(ShapeLocalRequest, ReplacesMessagesAndModelOnly) {
    Config config;
    config.llm.model = "local-7b";
    ChatCompletionRequest request;
    request.model = "remote-model";
    request.messages = {message(MessageRole::User, "old")};
    request.temperature = 0.25f;
    request.max_tokens = 77;
    request.stream = true;
    request.stop = Stop{std::vector<std::string>{"END"}};
    request.seed = JsonText{"42"};
    shape_local_request(request, {message(MessageRole::User, "cut")}, config);
    EXPECT_EQ(request.model, "local-7b");
    EXPECT_EQ(describe(request.messages), std::vector<std::string>{"user:cut"});
    EXPECT_EQ(request.temperature, 0.25f);
    EXPECT_EQ(request.max_tokens, 77u);
    EXPECT_EQ(request.stream, true);
    EXPECT_EQ(std::get<std::vector<std::string>>(request.stop->value), std::vector<std::string>{"END"});
    EXPECT_EQ(request.seed->text, "42");
}

TEST(ProbeTarget, HostAndExplicitPortElseTheSchemesPort) {
    struct Case {
        std::string base;
        std::string expected;
    };
    const Case cases[] = {
        {"https://api.example.com/v1", "api.example.com:443"},
        {"http://localhost:8081/v1", "localhost:8081"},
        {"http://plain.example", "plain.example:80"},
        {"HTTPS://upper.example/v1", "upper.example:443"},
        {"https://user:p%40ss@gw.example:8443/v1", "gw.example:8443"},
        {"http://[::1]:9000/v1", "[::1]:9000"},
        {"https://[2001:db8::1]/v1", "[2001:db8::1]:443"},
        {"http://host:/v1", "host:80"},
        {"https://host?x=1", "host:443"},
        {"bare.example", "bare.example:443"},
        {"", ":443"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(probe_target(c.base), c.expected) << c.base;
    }
}

}  // namespace
}  // namespace tovarlen
