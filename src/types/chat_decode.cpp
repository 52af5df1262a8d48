// Decoding of request bodies straight into the chat records: one pass of the pull reader, no
// document tree. Failures are reported the way a streaming reader meets them, with the path of
// the offending value and its position.

#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "json/reader.hpp"
#include "json/shortest_decimal.hpp"
#include "json/writer.hpp"
#include "schema/fields.hpp"
#include "types/chat_schema.hpp"
#include "text/backquoted.hpp"
#include "types/chat_codec.hpp"

namespace tovarlen {
namespace {

using json::Number;
using json::ValueKind;

template <class R>
inline constexpr std::size_t field_count = schema::field_count<decltype(RecordSchema<R>::fields)>;

// The fields the positional-array form lists: all of them, unless the record has fields that
// only the object form carries (added to the protocol after the array form was fixed).
template <class R>
constexpr std::size_t positional_count() {
    if constexpr (requires { RecordSchema<R>::positional; }) {
        return RecordSchema<R>::positional;
    } else {
        return field_count<R>;
    }
}

// Fields that may be left out of the object form: optionals, and the two values that keep an
// absent state of their own (no content, no tool parameters).
template <class T>
inline constexpr bool may_be_absent =
    schema::is_optional<T> || std::is_same_v<T, MessageContent> || std::is_same_v<T, JsonText>;

template <class R, class Visit>
bool for_each_field(Visit&& visit) {
    return schema::for_each_field(RecordSchema<R>::fields, std::forward<Visit>(visit));
}

std::string quoted(std::string_view text) {
    std::string out;
    json::append_string(out, text);
    return out;
}

// Shortest round-trip digits laid out without an exponent, with ".0" when integral.
std::string describe_float(double value) {
    if (value == 0) {
        return std::signbit(value) ? "-0.0" : "0.0";
    }
    const json::ShortestDecimal decimal = json::shortest_decimal(value);
    const std::string out = decimal.negative ? "-" : "";
    const std::string& digits = decimal.digits;
    const int exponent = decimal.exponent;
    // The first digit stands at 10^exponent, so 0.05, with digits 5 and exponent -2, gets one zero
    // after the point.
    if (exponent < 0) {
        return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    // 1500 has digits 15 and exponent 3, so four integral digits: 15, two zeros and then .0. 12.5
    // has digits 125 and exponent 1, and is split after 12.
    const auto integral_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integral_digits) {
        return out + digits + std::string(integral_digits - digits.size(), '0') + ".0";
    }
    return out + digits.substr(0, integral_digits) + "." + digits.substr(integral_digits);
}

std::string describe_number(const Number& number) {
    switch (number.kind) {
        case Number::Kind::Unsigned:
            return "integer " + backquoted(std::to_string(number.unsigned_value));
        case Number::Kind::Negative:
            return "integer " + backquoted(std::to_string(number.negative_value));
        case Number::Kind::Float:
            break;
    }
    return "floating point " + backquoted(describe_float(number.float_value));
}

// One step of the path to a fault. The name is a view, so it must point to text that lasts, as the
// schema's names and the literals in read_part do, and not to a key just read from the body.
struct PathSegment {
    std::variant<std::string_view, std::size_t> step;  // a field name, or an array position
};

// Reads a whole request through overloads of read, one per type of value, which call each other
// along the record schemas. Each returns false on failure, and failures are of two sorts: a
// grammar fault, which reader_ keeps, and a data fault, which data_fault notes. While the calls
// return, in_field and in_element add the path to a data fault. error is for use after a failure,
// as it takes its answer from whichever of the two is there.
class Decoder {
public:
    explicit Decoder(std::string_view body) noexcept : reader_(body) {}

    bool read_request(ChatCompletionRequest& request) { return read(request) && reader_.finish(); }

    ChatDecodeError error() const;

private:
    bool read(std::string& value);
    bool read(bool& value);
    bool read(std::uint32_t& value);
    bool read(float& value);
    bool read(MessageRole& role);
    bool read(MessageContent& content);
    bool read(ToolChoice& choice);
    bool read(Stop& stop);
    bool read(JsonText& value);
    template <class T>
    bool read(std::optional<T>& value);
    template <class T>
    bool read(std::vector<T>& values);
    template <ChatRecord R>
    bool read(R& record);

    template <ChatRecord R>
    bool read_object_form(R& record);
    template <ChatRecord R>
    bool read_array_form(R& record);
    bool read_part(ContentPart& part);
    // Rules between the fields of one record, checked once all of it has been read.
    template <ChatRecord R>
    bool check_record(const R& record, std::size_t end_offset, bool array_form);
    // The value ahead fits neither form of an either-or type: take it whole, then say so.
    bool no_variant_matched(std::string_view type_name);

    bool data_fault(std::string message, std::size_t offset);
    bool invalid_type(std::string_view expected);
    bool in_field(std::string_view name);
    bool in_element(std::size_t index);

    json::Reader reader_;
    // Tells the two sorts of failure apart: false after a failed read means that the reader itself
    // stopped.
    bool has_data_fault_ = false;
    std::string fault_message_;
    std::size_t fault_offset_ = 0;
    std::vector<PathSegment> fault_path_;  // innermost step first, gathered while unwinding
    std::size_t null_content_end_ = 0;      // where the last null message content ended
};

// Returns false so that callers can return it straight on. The path is cleared because steps may
// be left from a fault that read(MessageContent) or read(ToolChoice) dropped before trying the
// value again.
bool Decoder::data_fault(std::string message, std::size_t offset) {
    has_data_fault_ = true;
    fault_message_ = std::move(message);
    fault_offset_ = offset;
    fault_path_.clear();
    return false;
}

// Called once a read has failed, and returns false to pass that on. A grammar fault gets no path,
// since error reports it by position alone.
bool Decoder::in_field(std::string_view name) {
    if (has_data_fault_) {
        fault_path_.push_back({name});
    }
    return false;
}

bool Decoder::in_element(std::size_t index) {
    if (has_data_fault_) {
        fault_path_.push_back({index});
    }
    return false;
}

// Reports a value of the wrong kind. Scalars are read first, both to show them in the message and
// to move the offset past them; arrays and objects are only named, so the offset stays where peek
// left it. If reading the scalar fails, the grammar fault stands instead. A true where a string
// belongs gives "invalid type: boolean `true`, expected a string".
bool Decoder::invalid_type(std::string_view expected) {
    ValueKind kind;
    if (!reader_.peek(kind)) {
        return false;
    }
    std::string unexpected;
    switch (kind) {
        case ValueKind::Null:
            if (!reader_.read_null()) {
                return false;
            }
            unexpected = "null";
            break;
        case ValueKind::Boolean: {
            bool value;
            if (!reader_.read_bool(value)) {
                return false;
            }
            unexpected = value ? "boolean `true`" : "boolean `false`";
            break;
        }
        case ValueKind::Number: {
            Number number;
            if (!reader_.read_number(number)) {
                return false;
            }
            unexpected = describe_number(number);
            break;
        }
        case ValueKind::String: {
            std::string_view text;
            if (!reader_.read_string(text)) {
                return false;
            }
            unexpected = "string " + quoted(text);
            break;
        }
        case ValueKind::Array:
            unexpected = "sequence";
            break;
        case ValueKind::Object:
            unexpected = "map";
            break;
    }
    return data_fault("invalid type: " + unexpected + ", expected " + std::string(expected), reader_.offset());
}

bool Decoder::read(std::string& value) {
    ValueKind kind;
    if (!reader_.peek(kind)) {
        return false;
    }
    if (kind != ValueKind::String) {
        return invalid_type("a string");
    }
    return reader_.read_string(value);
}

bool Decoder::read(bool& value) {
    ValueKind kind;
    if (!reader_.peek(kind)) {
        return false;
    }
    if (kind != ValueKind::Boolean) {
        return invalid_type("a boolean");
    }
    return reader_.read_bool(value);
}

// Takes only integers from 0 to 4294967295. 4294967296 and -1 are reported as invalid values,
// while a number the reader classes as Float is reported as an invalid type.
bool Decoder::read(std::uint32_t& value) {
    ValueKind kind;
    if (!reader_.peek(kind)) {
        return false;
    }
    if (kind != ValueKind::Number) {
        return invalid_type("u32");
    }
    Number number;
    if (!reader_.read_number(number)) {
        return false;
    }
    switch (number.kind) {
        case Number::Kind::Unsigned:
            if (number.unsigned_value <= UINT32_MAX) {
                value = static_cast<std::uint32_t>(number.unsigned_value);
                return true;
            }
            return data_fault("invalid value: " + describe_number(number) + ", expected u32", reader_.offset());
        case Number::Kind::Negative:
            return data_fault("invalid value: " + describe_number(number) + ", expected u32", reader_.offset());
        case Number::Kind::Float:
            break;
    }
    return data_fault("invalid type: " + describe_number(number) + ", expected u32", reader_.offset());
}

bool Decoder::read(float& value) {
    ValueKind kind;
    if (!reader_.peek(kind)) {
        return false;
    }
    if (kind != ValueKind::Number) {
        return invalid_type("f32");
    }
    Number number;
    if (!reader_.read_number(number)) {
        return false;
    }
    const double wide = number.as_double();
    // A magnitude past the 32-bit range would become infinity, which JSON cannot carry.
    if (std::fabs(wide) > FLT_MAX) {
        return data_fault("invalid value: " + describe_number(number) + ", expected f32", reader_.offset());
    }
    value = static_cast<float>(wide);
    return true;
}

bool Decoder::read(MessageRole& role) {
    ValueKind kind;
    if (!reader_.peek(kind)) {
        return false;
    }
    if (kind != ValueKind::String) {
        return invalid_type("enum MessageRole");
    }
    std::string_view name;
    if (!reader_.read_string(name)) {
        return false;
    }
    // A role added to MessageRole has to join this list and the message below, or it is refused as
    // unknown.
    for (auto candidate : {MessageRole::System, MessageRole::User, MessageRole::Assistant, MessageRole::Tool,
                           MessageRole::Developer}) {
        if (name == role_name(candidate)) {
            role = candidate;
            return true;
        }
    }
    return data_fault("unknown variant " + backquoted(name) +
                          ", expected one of `system`, `user`, `assistant`, `tool`, `developer`",
                      reader_.offset());
}

// Needs the reader at the start of the value, hence the rewinds in the callers. Skipping first
// puts the offset behind the value, and lets broken JSON inside it come out as a grammar fault
// instead of this message.
bool Decoder::no_variant_matched(std::string_view type_name) {
    if (!reader_.skip_value()) {
        return false;
    }
    return data_fault("data did not match any variant of untagged enum " + std::string(type_name),
                      reader_.offset());
}

// Picks the alternative by the kind of value: string, null or list. Numbers, booleans and objects
// fall through to no_variant_matched, as does a list with a part that does not fit. A message
// without the key never gets here and keeps its default, Absent.
bool Decoder::read(MessageContent& content) {
    ValueKind kind;
    if (!reader_.peek(kind)) {
        return false;
    }
    if (kind == ValueKind::String) {
        return reader_.read_string(content.value.emplace<std::string>());
    }
    if (kind == ValueKind::Null) {
        // Only an assistant message may say nothing; its role may come later (check_record).
        content.value = NoContent::Null;
        if (!reader_.read_null()) {
            return false;
        }
        // Kept because the role may be read after the content, and check_record then has to point
        // back here. One offset is enough, since each message is checked before the next one is
        // read.
        null_content_end_ = reader_.offset();
        return true;
    }
    if (kind == ValueKind::Array) {
        const std::size_t start = reader_.offset();
        const int depth = reader_.depth();
        std::vector<ContentPart> parts;
        if (read(parts)) {
            content.value = std::move(parts);
            return true;
        }
        // Without a data fault the reader failed on the grammar, and a second reading could not
        // help.
        if (!has_data_fault_) {
            return false;
        }
        // Why the list did not fit is not reported; read the value again to find where it ends.
        has_data_fault_ = false;
        reader_.rewind(start, depth);
    }
    return no_variant_matched("MessageContent");
}

// Works like the list case of read(MessageContent): the object is tried, and on a data fault the
// reader goes back and the report says only that no form fits. An array is tried as well, since a
// record may also come in its array form.
bool Decoder::read(ToolChoice& choice) {
    ValueKind kind;
    if (!reader_.peek(kind)) {
        return false;
    }
    if (kind == ValueKind::String) {
        return reader_.read_string(choice.value.emplace<std::string>());
    }
    if (kind == ValueKind::Object || kind == ValueKind::Array) {
        const std::size_t start = reader_.offset();
        const int depth = reader_.depth();
        ToolChoiceObject object;
        if (read(object)) {
            choice.value = std::move(object);
            return true;
        }
        if (!has_data_fault_) {
            return false;
        }
        has_data_fault_ = false;
        reader_.rewind(start, depth);
    }
    return no_variant_matched("ToolChoice");
}

// No second try is needed, because the kind alone settles the form. A bad element is therefore
// reported with its own path, such as stop[1].
bool Decoder::read(Stop& stop) {
    ValueKind kind;
    if (!reader_.peek(kind)) {
        return false;
    }
    if (kind == ValueKind::String) {
        return reader_.read_string(stop.value.emplace<std::string>());
    }
    if (kind != ValueKind::Array) {
        return invalid_type("a string or a sequence");
    }
    return read(stop.value.emplace<std::vector<std::string>>());
}

// Takes any kind of value, null too when the field is a bare JsonText; for an optional one, the
// overload for std::optional handles null first.
bool Decoder::read(JsonText& value) {
    value.text.clear();
    return reader_.copy_value(value.text);
}

template <class T>
bool Decoder::read(std::optional<T>& value) {
    ValueKind kind;
    if (!reader_.peek(kind)) {
        return false;
    }
    // null leaves the optional empty, the same as an absent key; anything else is read into a
    // fresh value by the overload for T.
    if (kind == ValueKind::Null) {
        value.reset();
        return reader_.read_null();
    }
    return read(value.emplace());
}

template <class T>
bool Decoder::read(std::vector<T>& values) {
    ValueKind kind;
    if (!reader_.peek(kind)) {
        return false;
    }
    if (kind != ValueKind::Array) {
        return invalid_type("a sequence");
    }
    if (!reader_.begin_array()) {
        return false;
    }
    values.clear();
    for (std::size_t index = 0;; ++index) {
        bool end = false;
        if (!reader_.next_element(index == 0, end)) {
            return false;
        }
        if (end) {
            return true;
        }
        // The element is filled in place, so after a failure the vector still holds the elements
        // read so far and a half-read one. Callers then drop the whole list or request.
        T& element = values.emplace_back();
        bool ok;
        if constexpr (std::is_same_v<T, ContentPart>) {
            ok = read_part(element);
        } else {
            ok = read(element);
        }
        if (!ok) {
            return in_element(index);
        }
    }
}

// Takes a record as an object with named members or as an array with its values in schema order;
// any other kind is refused in the schema's own words.
template <ChatRecord R>
bool Decoder::read(R& record) {
    ValueKind kind;
    if (!reader_.peek(kind)) {
        return false;
    }
    if (kind == ValueKind::Object) {
        return read_object_form(record);
    }
    if (kind == ValueKind::Array) {
        return read_array_form(record);
    }
    return invalid_type(RecordSchema<R>::expecting);
}

template <ChatRecord R>
bool Decoder::read_object_form(R& record) {
    // seen has one bit per field in 32 bits, and a shift by 32 or more would be undefined.
    // ChatCompletionRequest alone declares 29 members.
    static_assert(field_count<R> <= 32);
    if (!reader_.begin_object()) {
        return false;
    }
    std::uint32_t seen = 0;
    for (bool first = true;; first = false) {
        bool end = false;
        std::string_view key;
        std::size_t key_end = 0;
        if (!reader_.next_member(first, end, key, key_end)) {
            return false;
        }
        if (end) {
            break;
        }
        bool known = false;
        bool ok = for_each_field<R>([&](const auto& field, std::size_t index) {
            // known is tested first, so key is compared only until a field matches, and not again
            // after the value has been read and the reader has moved on.
            if (known || key != field.name) {
                return true;
            }
            known = true;
            const std::uint32_t bit = 1u << index;
            if (seen & bit) {
                return data_fault("duplicate field " + backquoted(field.name), key_end);
            }
            seen |= bit;
            return read(record.*field.member) || in_field(field.name);
        });
        // An unknown key is no error: its value is skipped and leaves nothing in the record.
        if (!ok || (!known && !reader_.skip_value())) {
            return false;
        }
    }
    const std::size_t end_offset = reader_.offset();
    const bool complete = for_each_field<R>([&](const auto& field, std::size_t index) {
        using T = std::remove_cvref_t<decltype(record.*field.member)>;
        // With seen at binary 101, the field at index 1 was not given and passes only if its type
        // may be absent.
        if (may_be_absent<T> || (seen >> index & 1u)) {
            return true;
        }
        return data_fault("missing field " + backquoted(field.name), end_offset);
    });
    return complete && check_record(record, end_offset, false);
}

// Lets only an assistant message go without content; other records have no such rule. It runs last
// because it needs both role and content, whichever came first. Absent content is a fault of the
// message, placed at the message's end. Null content is a fault of the content itself, placed
// where the null ended, so the path step that a failed read would have added is added here.
template <ChatRecord R>
bool Decoder::check_record(const R& record, std::size_t end_offset, bool array_form) {
    if constexpr (std::is_same_v<R, ChatMessage>) {
        const auto* none = std::get_if<NoContent>(&record.content.value);
        if (none == nullptr || record.role == MessageRole::Assistant) {
            return true;
        }
        if (*none == NoContent::Absent) {
            return data_fault("missing field `content`", end_offset);
        }
        data_fault("data did not match any variant of untagged enum MessageContent", null_content_end_);
        // content is the second field of a message, hence position 1 in the array form.
        return array_form ? in_element(1) : in_field("content");
    } else {
        return true;
    }
}

// Every positional field must have a value here, so an optional one is given as null and not left
// out. The object form differs: there may_be_absent excuses the missing key.
template <ChatRecord R>
bool Decoder::read_array_form(R& record) {
    if (!reader_.begin_array()) {
        return false;
    }
    auto wrong_length = [&](std::size_t given) {
        return data_fault("invalid length " + std::to_string(given) + ", expected " +
                              std::string(RecordSchema<R>::length_expecting),
                          reader_.offset());
    };
    constexpr std::size_t positional = positional_count<R>();
    bool ok = for_each_field<R>([&](const auto& field, std::size_t index) {
        if (index >= positional) {
            return true;
        }
        bool end = false;
        if (!reader_.next_element(index == 0, end)) {
            return false;
        }
        if (end) {
            return wrong_length(index);
        }
        return read(record.*field.member) || in_element(index);
    });
    if (!ok) {
        return false;
    }
    // Extra values are counted and skipped so that the message can give the true length: with two
    // positional fields, an array of four takes given from 2 to 4 and reports invalid length 4. An
    // array of one was already refused above, where it ended at index 1.
    std::size_t given = positional;
    for (;; ++given) {
        bool end = false;
        if (!reader_.next_element(false, end)) {
            return false;
        }
        if (end) {
            break;
        }
        if (!reader_.skip_value()) {
            return false;
        }
    }
    return (given == positional || wrong_length(given)) && check_record(record, reader_.offset(), true);
}

// A content part is an object whose "type" picks the kind. The type may come after the payload
// key; the payload is then read in a second visit once the type is known.
bool Decoder::read_part(ContentPart& part) {
    // Runs only for the elements of a content list, so a data fault here tells
    // read(MessageContent) that the list does not fit, and its text is not passed on. A payload is
    // read at once if a matching type came before it; otherwise its place is noted, its value
    // skipped, and the reading left until the whole object has been seen.
    ValueKind kind;
    if (!reader_.peek(kind)) {
        return false;
    }
    if (kind != ValueKind::Object) {
        return invalid_type("internally tagged enum ContentPart");
    }
    if (!reader_.begin_object()) {
        return false;
    }
    struct Payload {
        std::string_view key;
        bool seen = false;
        // 0 can mean none because a part begins with a brace, so no value inside it starts at
        // offset 0.
        std::size_t deferred_offset = 0;  // where an unread payload value starts, or 0
        int deferred_depth = 0;
    };
    std::optional<std::string> type;
    Payload text{"text"};
    Payload image{"image_url"};
    TextPart text_part;
    ImageUrlPart image_part;

    auto read_payload = [&](Payload& payload) {
        return payload.key == text.key ? read(text_part.text) : read(image_part.image_url);
    };
    for (bool first = true;; first = false) {
        bool end = false;
        std::string_view key;
        std::size_t key_end = 0;
        if (!reader_.next_member(first, end, key, key_end)) {
            return false;
        }
        if (end) {
            break;
        }
        if (key == "type") {
            if (type) {
                return data_fault("duplicate field `type`", key_end);
            }
            if (!read(type.emplace())) {
                return in_field("type");
            }
            continue;
        }
        Payload* payload = key == text.key ? &text : key == image.key ? &image : nullptr;
        if (payload == nullptr) {
            if (!reader_.skip_value()) {
                return false;
            }
            continue;
        }
        if (payload->seen) {
            return data_fault("duplicate field " + backquoted(payload->key), key_end);
        }
        payload->seen = true;
        if (type && *type == payload->key) {
            if (!read_payload(*payload)) {
                return in_field(payload->key);
            }
            continue;
        }
        ValueKind ignored;
        if (!reader_.peek(ignored)) {
            return false;
        }
        // A payload of the other kind is noted here too but never read:
        // {"type":"text","image_url":5,"text":"a"} is a text part.
        payload->deferred_offset = reader_.offset();
        payload->deferred_depth = reader_.depth();
        if (!reader_.skip_value()) {
            return false;
        }
    }

    const std::size_t end_offset = reader_.offset();
    const int end_depth = reader_.depth();
    if (!type) {
        return data_fault("missing field `type`", end_offset);
    }
    Payload* chosen = *type == text.key ? &text : *type == image.key ? &image : nullptr;
    if (chosen == nullptr) {
        return data_fault("unknown variant " + backquoted(*type) + ", expected `text` or `image_url`", end_offset);
    }
    if (!chosen->seen) {
        return data_fault("missing field " + backquoted(chosen->key), end_offset);
    }
    if (chosen->deferred_offset != 0) {
        reader_.rewind(chosen->deferred_offset, chosen->deferred_depth);
        if (!read_payload(*chosen)) {
            return in_field(chosen->key);
        }
        // Reading the deferred payload left the reader in the middle of the part. The caller looks
        // for the next element from here, so the reader must stand at the part's end again.
        reader_.rewind(end_offset, end_depth);
    }
    if (chosen == &text) {
        part = std::move(text_part);
    } else {
        part = std::move(image_part);
    }
    return true;
}

std::string located(std::string message, std::string_view input, std::size_t offset) {
    const json::Position position = json::position_at(input, offset);
    message += " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
    return message;
}

ChatDecodeError Decoder::error() const {
    const std::string_view body = reader_.input();
    if (has_data_fault_) {
        // A body that also breaks the JSON grammar further on is a syntax fault, not a data one.
        json::Reader checker(body);
        // The whole body is read again from its start, because reader_ stopped at the first value
        // that did not fit. Message and position then come from checker, and the data fault is not
        // reported.
        if (!checker.skip_value() || !checker.finish()) {
            return {ChatDecodeError::Kind::Syntax,
                    located(std::string(checker.error().message), body, checker.error().offset)};
        }
        std::string path;
        // Steps were added from the inside out, so they are taken backwards: content, 0, messages
        // becomes messages[0].content. A name gets a dot before it unless it is first; a position
        // gets none.
        for (auto step = fault_path_.rbegin(); step != fault_path_.rend(); ++step) {
            if (const auto* name = std::get_if<std::string_view>(&step->step)) {
                if (!path.empty()) {
                    path += '.';
                }
                path.append(*name);
            } else {
                path += '[' + std::to_string(std::get<std::size_t>(step->step)) + ']';
            }
        }
        std::string message = path.empty() ? fault_message_ : path + ": " + fault_message_;
        return {ChatDecodeError::Kind::Data, located(std::move(message), body, fault_offset_)};
    }
    return {ChatDecodeError::Kind::Syntax,
            located(std::string(reader_.error().message), body, reader_.error().offset)};
}

}  // namespace

// The error text is built while body can still be read, since the decoder holds only a view of it,
// and the result owns its message. A request filled in part is dropped on failure.
Expected<ChatCompletionRequest, ChatDecodeError> decode_chat_request(std::string_view body) {
    Decoder decoder(body);
    ChatCompletionRequest request;
    if (!decoder.read_request(request)) {
        return Unexpected{decoder.error()};
    }
    return request;
}

}  // namespace tovarlen
