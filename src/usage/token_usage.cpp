#include "usage/token_usage.hpp"

#include "json/reader.hpp"

namespace tovarlen {
namespace {

using json::ValueKind;

// Reads an unsigned integer, or takes whatever value stands there and yields nothing.
bool read_count(json::Reader& reader, std::optional<std::uint64_t>& count) {
    ValueKind kind;
    if (!reader.peek(kind)) {
        return false;
    }
    count.reset();
    if (kind != ValueKind::Number) {
        return reader.skip_value();
    }
    json::Number number;
    if (!reader.read_number(number)) {
        return false;
    }
    if (number.kind == json::Number::Kind::Unsigned) {
        count = number.unsigned_value;
    }
    return true;
}

// Walks an object; `on_member(key)` reads the member's value, or it is skipped when it returns
// no answer. A repeated key takes the last value, as in a JSON map.
template <class OnMember>
bool walk_object(json::Reader& reader, OnMember&& on_member) {
    if (!reader.begin_object()) {
        return false;
    }
    for (bool first = true;; first = false) {
        bool end = false;
        std::string_view key;
        std::size_t key_end = 0;
        if (!reader.next_member(first, end, key, key_end)) {
            return false;
        }
        if (end) {
            return true;
        }
        if (!on_member(key)) {
            return false;
        }
    }
}

}  // namespace

std::optional<TokenUsage> read_token_usage(std::string_view text) {
    json::Reader reader(text);
    TokenUsage usage;
    ValueKind kind;
    if (!reader.peek(kind)) {
        return std::nullopt;
    }
    bool ok = true;
    if (kind != ValueKind::Object) {
        ok = reader.skip_value();
    } else {
        ok = walk_object(reader, [&](std::string_view key) {
            if (key != "usage") {
                return reader.skip_value();
            }
            usage = {};
            ValueKind usage_kind;
            if (!reader.peek(usage_kind)) {
                return false;
            }
            if (usage_kind != ValueKind::Object) {
                return reader.skip_value();
            }
            return walk_object(reader, [&](std::string_view inner) {
                if (inner == "prompt_tokens") {
                    return read_count(reader, usage.prompt);
                }
                if (inner == "completion_tokens") {
                    return read_count(reader, usage.completion);
                }
                return reader.skip_value();
            });
        });
    }
    if (!ok || !reader.finish()) {
        return std::nullopt;
    }
    return usage;
}

}  // namespace tovarlen
