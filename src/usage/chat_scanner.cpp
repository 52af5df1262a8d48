#include "usage/chat_scanner.hpp"

#include <vector>

#include "usage/sse_usage_scanner.hpp"
#include "usage/token_usage.hpp"

namespace tovarlen {
namespace {

// A chat answer held whole: its usage counts when the body is JSON (0 for a count that is
// missing or not an unsigned integer).
class ChatJsonScanner final : public UsageScanner {
public:
    ScanResult feed(std::string_view body) override {
        std::optional<TokenUsage> usage = read_token_usage(body);
        if (!usage) {
            return {};
        }
        return {usage->counts(), 0, std::move(usage->model)};
    }
};

// A chat event stream: every usage event adds its counts.
class ChatStreamScanner final : public UsageScanner {
public:
    ScanResult feed(std::string_view piece) override {
        std::vector<StreamUsage> usages = scanner_.feed(piece);
        if (usages.empty()) {
            return {};
        }
        ScanResult found{TokenCounts{}, 0, std::nullopt};
        for (StreamUsage& usage : usages) {
            *found.usage += TokenCounts{usage.prompt, usage.completion, usage.cached, 0};
            if (usage.model) {
                found.model = std::move(usage.model);
            }
        }
        return found;
    }

private:
    SseUsageScanner scanner_;
};

}  // namespace

std::unique_ptr<UsageScanner> make_chat_scanner(AnswerForm form) {
    if (form == AnswerForm::Json) {
        return std::make_unique<ChatJsonScanner>();
    }
    return std::make_unique<ChatStreamScanner>();
}

}  // namespace tovarlen
