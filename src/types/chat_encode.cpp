#include <type_traits>
#include <variant>

#include "json/writer.hpp"
#include "types/chat_codec.hpp"

namespace tovarlen {
namespace {

class Encoder {
public:
    Encoder(std::string& out, RoleSet roles) noexcept : writer_(out), roles_(roles) {}

    void write(const ChatCompletionRequest& request) {
        writer_.begin_object();
        field("model", request.model);
        field("messages", request.messages);
        field("temperature", request.temperature);
        field("top_p", request.top_p);
        field("max_tokens", request.max_tokens);
        field("stream", request.stream);
        field("stream_options", request.stream_options);
        field("tools", request.tools);
        field("tool_choice", request.tool_choice);
        field("stop", request.stop);
        field("response_format", request.response_format);
        field("seed", request.seed);
        field("n", request.n);
        field("presence_penalty", request.presence_penalty);
        field("frequency_penalty", request.frequency_penalty);
        field("logit_bias", request.logit_bias);
        field("logprobs", request.logprobs);
        field("top_logprobs", request.top_logprobs);
        field("max_completion_tokens", request.max_completion_tokens);
        field("parallel_tool_calls", request.parallel_tool_calls);
        field("reasoning_effort", request.reasoning_effort);
        field("user", request.user);
        field("metadata", request.metadata);
        field("store", request.store);
        field("service_tier", request.service_tier);
        field("modalities", request.modalities);
        field("prediction", request.prediction);
        field("audio", request.audio);
        field("web_search_options", request.web_search_options);
        writer_.end_object();
    }

private:
    template <class T>
    void field(std::string_view name, const T& value) {
        writer_.key(name);
        write(value);
    }

    template <class T>
    void field(std::string_view name, const std::optional<T>& value) {
        if (value) {
            field(name, *value);
        }
    }

    void field(std::string_view name, const JsonText& value) {
        if (value.present()) {
            writer_.key(name);
            writer_.raw(value.text);
        }
    }

    void field(std::string_view name, const MessageContent& content) {
        if (!content.is_absent()) {
            writer_.key(name);
            write(content);
        }
    }

    void write(std::string_view text) { writer_.string(text); }
    void write(bool value) { writer_.boolean(value); }
    void write(std::uint32_t value) { writer_.integer(value); }
    void write(float value) { writer_.f32(value); }
    void write(MessageRole role) {
        if (role == MessageRole::Developer && roles_ == RoleSet::LocalModel) {
            role = MessageRole::System;
        }
        writer_.string(role_name(role));
    }
    void write(NoContent) { writer_.null(); }

    template <class T>
    void write(const std::vector<T>& values) {
        writer_.begin_array();
        for (const T& value : values) {
            write(value);
        }
        writer_.end_array();
    }

    void write(const ChatMessage& message) {
        writer_.begin_object();
        field("role", message.role);
        field("content", message.content);
        field("name", message.name);
        field("tool_call_id", message.tool_call_id);
        field("tool_calls", message.tool_calls);
        field("refusal", message.refusal);
        writer_.end_object();
    }

    void write(const MessageContent& content) {
        std::visit([this](const auto& form) { write(form); }, content.value);
    }

    void write(const ContentPart& part) {
        writer_.begin_object();
        if (const auto* text = std::get_if<TextPart>(&part)) {
            field("type", std::string_view("text"));
            field("text", text->text);
        } else {
            field("type", std::string_view("image_url"));
            field("image_url", std::get<ImageUrlPart>(part).image_url);
        }
        writer_.end_object();
    }
    void write(const ImageUrl& image) {
        writer_.begin_object();
        field("url", image.url);
        field("detail", image.detail);
        writer_.end_object();
    }

    void write(const ToolCall& call) {
        writer_.begin_object();
        field("id", call.id);
        field("type", call.type);
        field("function", call.function);
        writer_.end_object();
    }

    void write(const ToolCallFunction& function) {
        writer_.begin_object();
        field("name", function.name);
        field("arguments", function.arguments);
        writer_.end_object();
    }

    void write(const Tool& tool) {
        writer_.begin_object();
        field("type", tool.type);
        field("function", tool.function);
        writer_.end_object();
    }

    void write(const ToolFunction& function) {
        writer_.begin_object();
        field("name", function.name);
        field("description", function.description);
        field("parameters", function.parameters);
        field("strict", function.strict);
        writer_.end_object();
    }

    void write(const ToolChoice& choice) {
        std::visit([this](const auto& form) { write(form); }, choice.value);
    }

    void write(const ToolChoiceObject& choice) {
        writer_.begin_object();
        field("type", choice.type);
        field("function", choice.function);
        writer_.end_object();
    }

    void write(const ToolChoiceFunction& function) {
        writer_.begin_object();
        field("name", function.name);
        writer_.end_object();
    }

    void write(const Stop& stop) {
        std::visit([this](const auto& form) { write(form); }, stop.value);
    }

    void write(const StreamOptions& options) {
        writer_.begin_object();
        field("include_usage", options.include_usage);
        writer_.end_object();
    }

    json::Writer writer_;
    RoleSet roles_;
};

// Room for the strings that dominate large requests and their escapes, so the output never has
// to grow; pages reserved but not written cost nothing.
std::size_t estimated_size(const ChatCompletionRequest& request) {
    std::size_t size = 256 + request.model.size();
    for (const ChatMessage& message : request.messages) {
        size += 64;
        if (const auto* text = std::get_if<std::string>(&message.content.value)) {
            size += text->size() + text->size() / 4;
        } else if (const auto* parts = std::get_if<std::vector<ContentPart>>(&message.content.value)) {
            for (const ContentPart& part : *parts) {
                size += 64 + std::visit(
                                 [](const auto& p) {
                                     if constexpr (std::is_same_v<std::decay_t<decltype(p)>, TextPart>) {
                                         return p.text.size();
                                     } else {
                                         return p.image_url.url.size();
                                     }
                                 },
                                 part);
            }
        }
    }
    return size;
}

}  // namespace

std::string encode_chat_request(const ChatCompletionRequest& request, RoleSet roles) {
    std::string out;
    out.reserve(estimated_size(request));
    Encoder(out, roles).write(request);
    return out;
}

}  // namespace tovarlen
