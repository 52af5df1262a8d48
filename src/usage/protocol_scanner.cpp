#include "usage/protocol_scanner.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "usage/json_value_finder.hpp"
#include "usage/sse_event_reader.hpp"
#include "usage/token_usage.hpp"
#include "usage/usage_object.hpp"

namespace tovarlen {
namespace {

// The latest value of each count a back end has reported.
class LatestCounts {
public:
    void merge(const UsageObject& usage, const std::vector<std::string_view>& names) {
        for (const std::string_view name : names) {
            if (const auto value = usage.count(name)) {
                set(name, *value);
            }
        }
    }
    std::uint64_t get(std::string_view name) const {
        const auto found = std::find_if(values_.begin(), values_.end(), [&](const auto& v) { return v.first == name; });
        return found == values_.end() ? 0 : found->second;
    }

private:
    void set(std::string_view name, std::uint64_t value) {
        const auto found = std::find_if(values_.begin(), values_.end(), [&](const auto& v) { return v.first == name; });
        if (found == values_.end()) {
            values_.emplace_back(std::string(name), value);
        } else {
            found->second = value;
        }
    }

    std::vector<std::pair<std::string, std::uint64_t>> values_;
};

// What a protocol's usage looks like and where it stands.
struct UsageShape {
    // In an event's data: where usage objects stand, and where the answering model is named.
    std::vector<JsonValueFinder::Path> event_usage;
    JsonValueFinder::Path event_model;
    // Which events are read, and which of them count their usage: by the type of their "event:"
    // line, else by their data's "type" when reads_data_type is set, else by "".
    bool (*reads_event)(std::string_view type);
    bool (*counts_usage)(std::string_view type);
    bool reads_data_type;
    std::vector<std::string_view> names;  // the counts read from a usage object
    TokenCounts (*totals)(const LatestCounts& latest);
};

bool any_event(std::string_view) {
    return true;
}

bool messages_usage_event(std::string_view type) {
    return type.empty() || type == "message_start" || type == "message_delta";
}

bool responses_final_event(std::string_view type) {
    return type == "response.completed" || type == "response.incomplete" || type == "response.failed";
}

// The first names the model, the last hold the usage.
bool responses_event(std::string_view type) {
    return type.empty() || type == "response.created" || responses_final_event(type);
}

TokenCounts messages_totals(const LatestCounts& latest) {
    const std::uint64_t cache_write = latest.get("cache_creation_input_tokens");
    const std::uint64_t cache_read = latest.get("cache_read_input_tokens");
    return {saturating_add(saturating_add(latest.get("input_tokens"), cache_write), cache_read),
            latest.get("output_tokens"), cache_read, cache_write};
}

TokenCounts responses_totals(const LatestCounts& latest) {
    return {latest.get("input_tokens"), latest.get("output_tokens"), latest.get("input_tokens_details.cached_tokens"), 0};
}

TokenCounts openai_totals(const LatestCounts& latest) {
    return {latest.get("prompt_tokens"), latest.get("completion_tokens"),
            latest.get("prompt_tokens_details.cached_tokens"), 0};
}

const UsageShape kMessages{{{"message", "usage"}, {"usage"}},
                           {"message", "model"},
                           &messages_usage_event,
                           &messages_usage_event,
                           false,
                           {"input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"},
                           &messages_totals};
const UsageShape kResponses{{{"response", "usage"}},
                            {"response", "model"},
                            &responses_event,
                            &responses_final_event,
                            true,
                            {"input_tokens", "output_tokens", "input_tokens_details.cached_tokens"},
                            &responses_totals};
const UsageShape kOpenAi{{{"usage"}},
                         {"model"},
                         &any_event,
                         &any_event,
                         false,
                         {"prompt_tokens", "completion_tokens", "prompt_tokens_details.cached_tokens"},
                         &openai_totals};

std::optional<std::string> string_value(std::string_view json) {
    json::Reader reader(json);
    json::ValueKind kind;
    std::string text;
    if (reader.peek(kind) && kind == json::ValueKind::String && reader.read_string(text)) {
        return text;
    }
    return std::nullopt;
}

// Reports what the latest counts add to those reported before.
class Reporter {
public:
    explicit Reporter(const UsageShape& shape) : shape_(shape) {}

    void merge(std::string_view usage_json, ScanResult& result) {
        const std::optional<UsageObject> usage = UsageObject::read(usage_json);
        if (!usage) {
            return;
        }
        latest_.merge(*usage, shape_.names);
        const TokenCounts now = shape_.totals(latest_);
        const auto added = [](std::uint64_t& reported, std::uint64_t value) {
            const std::uint64_t more = value > reported ? value - reported : 0;
            reported = std::max(reported, value);
            return more;
        };
        const TokenCounts more{added(reported_.input, now.input), added(reported_.output, now.output),
                               added(reported_.cache_read, now.cache_read), added(reported_.cache_write, now.cache_write)};
        if (more != TokenCounts{}) {
            result.usage = result.usage.value_or(TokenCounts{});
            *result.usage += more;
        }
    }

private:
    const UsageShape& shape_;
    LatestCounts latest_;
    TokenCounts reported_;
};

// A JSON answer: its top-level "usage" object and "model".
class JsonUsageScanner final : public UsageScanner {
public:
    explicit JsonUsageScanner(const UsageShape& shape)
        : reporter_(shape), finder_({{"usage"}, {"model"}}, [this](std::size_t path, std::string_view value) {
              if (path == 0) {
                  reporter_.merge(value, *result_);
              } else if (auto model = string_value(value)) {
                  result_->model = std::move(model);
              }
          }) {}

    ScanResult feed(std::string_view piece) override {
        ScanResult result;
        result_ = &result;
        finder_.feed(piece);
        result_ = nullptr;
        return result;
    }

private:
    Reporter reporter_;
    JsonValueFinder finder_;
    ScanResult* result_ = nullptr;
};

// An event stream: the usage objects in the data of the events that count, and the model they name.
class StreamUsageScanner final : public UsageScanner, private SseEventReader::Handler {
public:
    explicit StreamUsageScanner(const UsageShape& shape)
        : shape_(shape),
          reporter_(shape),
          events_(*this),
          finder_(paths_of(shape), [this](std::size_t path, std::string_view value) { found(path, value); }) {}

    ScanResult feed(std::string_view piece) override {
        ScanResult result;
        result_ = &result;
        events_.feed(piece);
        result_ = nullptr;
        return result;
    }

private:
    // The usage paths, then the model's, then the data's "type".
    static std::vector<JsonValueFinder::Path> paths_of(const UsageShape& shape) {
        std::vector<JsonValueFinder::Path> paths = shape.event_usage;
        paths.push_back(shape.event_model);
        paths.push_back({"type"});
        return paths;
    }

    void on_event_type(std::string_view type) override {
        event_type_ = type;
        if (type == "error") {
            ++result_->error_events;
        }
    }
    void on_data(std::string_view bytes) override {
        // The data of an event known not to count is not read.
        if (shape_.reads_event(event_type_)) {
            finder_.feed(bytes);
        }
    }
    void on_data_line_end() override { finder_.feed("\n"); }
    void on_event_end() override {
        const std::string_view type =
            event_type_.empty() && shape_.reads_data_type ? std::string_view(data_type_) : std::string_view(event_type_);
        const bool counted = usage_ && shape_.counts_usage(type);
        if (counted) {
            reporter_.merge(*usage_, *result_);
        }
        // The first model named, and the one beside each usage that counts: the final event
        // names the model that answered (a Responses stream names the alias first).
        if (model_ && (!model_reported_ || counted)) {
            model_reported_ = true;
            result_->model = std::move(model_);
        }
        finder_.reset();
        usage_.reset();
        model_.reset();
        event_type_.clear();
        data_type_.clear();
    }

    void found(std::size_t path, std::string_view value) {
        const std::size_t usage_paths = shape_.event_usage.size();
        if (path < usage_paths) {
            usage_ = std::string(value);
        } else if (path == usage_paths) {
            model_ = string_value(value);
        } else if (auto type = string_value(value)) {
            data_type_ = std::move(*type);
        }
    }

    const UsageShape& shape_;
    Reporter reporter_;
    SseEventReader events_;
    JsonValueFinder finder_;
    std::string event_type_;
    std::string data_type_;
    std::optional<std::string> usage_;  // the last usage object of the event under way
    std::optional<std::string> model_;  // the model it names
    bool model_reported_ = false;
    ScanResult* result_ = nullptr;
};

// A chat answer held whole: its counts when the body is one JSON value.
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

// A chat event stream: every "data: " line with both counts, not both 0, adds them.
class ChatStreamScanner final : public UsageScanner, private SseEventReader::Handler {
public:
    ChatStreamScanner() : lines_(*this, SseEventReader::Dialect::Lines) {}

    ScanResult feed(std::string_view piece) override {
        ScanResult result;
        result_ = &result;
        lines_.feed(piece);
        // A line that goes on in the next piece keeps its beginning.
        if (in_piece_) {
            line_.assign(*in_piece_);
            in_piece_.reset();
        }
        result_ = nullptr;
        return result;
    }

private:
    // A line within one piece is read where it stands; one across pieces is gathered.
    void on_data(std::string_view bytes) override {
        if (!in_piece_ && line_.empty()) {
            in_piece_ = bytes;
            return;
        }
        if (in_piece_) {
            line_.assign(*in_piece_);
            in_piece_.reset();
        }
        line_.append(bytes);
    }
    void on_data_line_end() override {
        count(in_piece_ ? *in_piece_ : std::string_view(line_));
        in_piece_.reset();
        line_.clear();
    }
    void on_line_dropped() override {
        in_piece_.reset();
        line_.clear();
    }

    void count(std::string_view payload) {
        // Without the bytes "usage", only an escaped key could name it: most lines need no parsing.
        if (payload.find("usage") == std::string_view::npos && payload.find('\\') == std::string_view::npos) {
            return;
        }
        std::optional<TokenUsage> usage = read_token_usage(payload);
        if (!usage || !usage->prompt || !usage->completion || (*usage->prompt == 0 && *usage->completion == 0)) {
            return;
        }
        result_->usage = result_->usage.value_or(TokenCounts{});
        *result_->usage += usage->counts();
        if (usage->model) {
            result_->model = std::move(usage->model);
        }
    }

    SseEventReader lines_;
    std::optional<std::string_view> in_piece_;
    std::string line_;
    ScanResult* result_ = nullptr;
};

}  // namespace

std::unique_ptr<UsageScanner> make_protocol_scanner(UsageLayout layout, AnswerForm form) {
    const UsageShape* shape = nullptr;
    switch (layout) {
        case UsageLayout::None:
            return nullptr;
        case UsageLayout::Chat:
            if (form == AnswerForm::Json) {
                return std::make_unique<ChatJsonScanner>();
            }
            return std::make_unique<ChatStreamScanner>();
        case UsageLayout::Messages:
            shape = &kMessages;
            break;
        case UsageLayout::Responses:
            shape = &kResponses;
            break;
        case UsageLayout::OpenAi:
            shape = &kOpenAi;
            break;
    }
    if (form == AnswerForm::Json) {
        return std::make_unique<JsonUsageScanner>(*shape);
    }
    return std::make_unique<StreamUsageScanner>(*shape);
}

}  // namespace tovarlen
