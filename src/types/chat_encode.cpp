/*
 * Turns a chat request into JSON text in a single pass over the schema tables. The string is sized
 * up front, then the encoder walks each record: `field` decides whether a key appears, and `write`
 * picks the value's form by its type, going back into `field` for nested records. A key and its
 * value must go out together, so whatever can be left out is tested before its key is written.
 */
#include <type_traits>
#include <variant>

#include "json/writer.hpp"
#include "types/chat_codec.hpp"
#include "types/chat_schema.hpp"

namespace tovarlen {
namespace {

class Encoder {
public:
    Encoder(std::string& out, RoleSet roles) noexcept : writer_(out), roles_(roles) {}

    // A record: its fields in the schema's order, absent ones left out.
    template <ChatRecord R>
    void write(const R& record) {
        writer_.begin_object();
        schema::for_each_field(RecordSchema<R>::fields, [&](const auto& field, std::size_t) {
            // The lambda's parameter hides the member functions called `field`, so `this->` is
            // needed to reach them.
            this->field(field.name, record.*field.member);
            return true;
        });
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
        // Only an empty optional is dropped: one holding false, 0 or an empty list still gets its
        // key. The inner call picks the overload for the held type, which may apply its own test.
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

    void write(const MessageContent& content) {
        std::visit([this](const auto& form) { write(form); }, content.value);
    }

    void write(const ContentPart& part) {
        writer_.begin_object();
        if (const auto* text = std::get_if<TextPart>(&part)) {
            // The explicit string_view matters: a bare literal would become a pointer and select
            // `write(bool)`, putting true in place of the text.
            field("type", std::string_view("text"));
            field("text", text->text);
        } else {
            field("type", std::string_view("image_url"));
            // Whatever is not text is taken to be an image, so a further kind of part would make
            // `std::get` throw until it has its own branch.
            field("image_url", std::get<ImageUrlPart>(part).image_url);
        }
        writer_.end_object();
    }

    void write(const ToolChoice& choice) {
        std::visit([this](const auto& form) { write(form); }, choice.value);
    }

    void write(const Stop& stop) {
        std::visit([this](const auto& form) { write(form); }, stop.value);
    }

    json::Writer writer_;
    RoleSet roles_;
};

// Room for the strings that dominate large requests and their escapes, so the output never has
// to grow; pages reserved but not written cost nothing.
std::size_t estimated_size(const ChatCompletionRequest& request) {
    // A hint for `reserve` only, so a poor guess costs time or memory but does not change the
    // output. With a 5-byte model name and one 400-byte string message it gives 256 + 5 + 64 + 400
    // + 100 = 825.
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
