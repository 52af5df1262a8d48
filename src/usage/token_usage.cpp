/*
 * Pulls the chat counts and the model out of one JSON value in a single pass, skipping other
 * members without storing them. The member callbacks share one reader, so each must consume
 * exactly its own value, and a false from any depth ends the whole read with no result.
 */
#include "usage/token_usage.hpp"

#include "json/reader.hpp"

namespace tovarlen {
namespace {

using json::ValueKind;

// "cached_tokens" of a "prompt_tokens_details" object.
bool read_cached_tokens(json::Reader& reader, std::optional<std::uint64_t>& cached) {
    ValueKind kind;
    if (!reader.peek(kind)) {
        return false;
    }
    // A null or other non-object here is no error: it is stepped over and the count stays as it
    // was.
    if (kind != ValueKind::Object) {
        return reader.skip_value();
    }
    return json::for_each_member(reader, [&](std::string_view key) {
        return key == "cached_tokens" ? json::read_optional_count(reader, cached) : reader.skip_value();
    });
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
        ok = json::for_each_member(reader, [&](std::string_view key) {
            if (key == "model") {
                return json::read_optional_string(reader, usage.model);
            }
            if (key != "usage") {
                return reader.skip_value();
            }
            // A repeated "usage" replaces the earlier one whole, so counts from two objects are
            // never mixed. The model belongs to the answer, not to usage, and is carried across
            // the reset.
            std::optional<std::string> model = std::move(usage.model);
            usage = {};
            usage.model = std::move(model);
            ValueKind usage_kind;
            if (!reader.peek(usage_kind)) {
                return false;
            }
            if (usage_kind != ValueKind::Object) {
                return reader.skip_value();
            }
            return json::for_each_member(reader, [&](std::string_view inner) {
                if (inner == "prompt_tokens") {
                    return json::read_optional_count(reader, usage.prompt);
                }
                if (inner == "completion_tokens") {
                    return json::read_optional_count(reader, usage.completion);
                }
                if (inner == "prompt_tokens_details") {
                    return read_cached_tokens(reader, usage.cached);
                }
                return reader.skip_value();
            });
        });
    }
    // Finishing matters as much as reading: counts found before a syntax error or ahead of
    // trailing text are thrown away.
    if (!ok || !reader.finish()) {
        return std::nullopt;
    }
    return usage;
}

}  // namespace tovarlen
