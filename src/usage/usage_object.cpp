/*
 * Flattens a usage object into a list of dotted names and counts, which count() then searches.
 * Names are not interpreted here, so the caller decides which ones matter.
 */
#include "usage/usage_object.hpp"

#include "json/reader.hpp"

namespace tovarlen {
namespace {

using json::ValueKind;

}  // namespace

std::optional<UsageObject> UsageObject::read(std::string_view text) {
    json::Reader reader(text);
    UsageObject usage;
    // A count is kept; another value is taken and skipped; an object one level down is read too.
    const auto read_value = [&](const std::string& name, bool nested, const auto& self) -> bool {
        ValueKind kind;
        if (!reader.peek(kind)) {
            return false;
        }
        if (kind == ValueKind::Number) {
            json::Number number;
            if (!reader.read_number(number)) {
                return false;
            }
            // A negative, fractional or too large number is read but not kept, so its name looks
            // absent rather than 0.
            if (number.kind == json::Number::Kind::Unsigned) {
                usage.counts_.emplace_back(name, number.unsigned_value);
            }
            return true;
        }
        // The lambda is handed itself as self to recurse. Nested is true on the second level, so
        // {"a":{"b":5,"c":{"d":1}}} keeps only "a.b" = 5 and skips "c".
        if (kind == ValueKind::Object && !nested) {
            return json::for_each_member(reader, [&](std::string_view key) { return self(name + "." + std::string(key), true, self); });
        }
        return reader.skip_value();
    };
    ValueKind kind;
    if (!reader.peek(kind) || kind != ValueKind::Object) {
        return std::nullopt;
    }
    if (!json::for_each_member(reader, [&](std::string_view key) { return read_value(std::string(key), false, read_value); }) ||
        !reader.finish()) {
        return std::nullopt;
    }
    return usage;
}

std::optional<std::uint64_t> UsageObject::count(std::string_view dotted_name) const {
    std::optional<std::uint64_t> found;
    // Runs to the end without stopping at a match, because duplicates are all in the list and the
    // last one wins.
    for (const auto& [name, value] : counts_) {
        if (name == dotted_name) {
            found = value;
        }
    }
    return found;
}

}  // namespace tovarlen
