// YAML nodes to the typed configuration: unknown keys ignored, missing keys defaulted, every
// mismatch reported with the key's path and position in the same words as request decoding.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "config/config_decode.hpp"
#include "config/yaml_document.hpp"
#include "json/writer.hpp"
#include "schema/fields.hpp"
#include "text/backquoted.hpp"
#include "text/fixed_point.hpp"

namespace tovarlen {
namespace {

using schema::field;
using yaml::Node;

// Decoding walks aliases as often as they are used; this caps what a small file can expand to.
constexpr std::size_t kMaxVisitedNodes = 1'000'000;

// Declared without a body, so a type counts as a record only once a specialization gives it
// `fields`. A new section needs its own specialization and also an entry in the schema of the
// record that holds it; without that entry its key is merely reported as unknown.
template <class Record>
struct ConfigSchema;

template <>
struct ConfigSchema<ServerConfig> {
    using R = ServerConfig;
    // Completes the error when something other than a mapping stands in the section's place:
    // "invalid type: sequence, expected struct ServerConfig".
    static constexpr std::string_view expecting = "struct ServerConfig";
    // An entry's index picks its bit in the 32-bit `seen` mask of the record reader, so a record
    // can have at most 32 fields. Names are compared exactly with the keys of the file, so
    // changing one changes the file format.
    static constexpr auto fields =
        std::make_tuple(field("bind", &R::bind), field("upstream_url", &R::upstream_url),
                        field("anthropic_upstream_url", &R::anthropic_upstream_url),
                        field("upstream_timeout_secs", &R::upstream_timeout_secs),
                        field("sanitize_tools", &R::sanitize_tools), field("allowed_origins", &R::allowed_origins),
                        field("allowed_hosts", &R::allowed_hosts),
                        field("client_header_timeout_secs", &R::client_header_timeout_secs),
                        field("client_body_timeout_secs", &R::client_body_timeout_secs),
                        field("keepalive_timeout_secs", &R::keepalive_timeout_secs),
                        field("max_request_body_mib", &R::max_request_body_mib),
                        field("shutdown_grace_secs", &R::shutdown_grace_secs),
                        field("first_byte_timeout_secs", &R::first_byte_timeout_secs),
                        field("workers", &R::workers));
};

template <>
struct ConfigSchema<LlmConfig> {
    using R = LlmConfig;
    static constexpr std::string_view expecting = "struct LlmConfig";
    static constexpr auto fields = std::make_tuple(
        field("endpoint", &R::endpoint), field("base_url", &R::base_url), field("model", &R::model),
        field("max_context", &R::max_context),
        field("temperature", &R::temperature), field("top_p", &R::top_p), field("top_k", &R::top_k),
        field("repeat_penalty", &R::repeat_penalty), field("timeout_secs", &R::timeout_secs),
        field("first_byte_timeout_secs", &R::first_byte_timeout_secs), field("protocols", &R::protocols));
};

template <>
struct ConfigSchema<RoutingConfig> {
    using R = RoutingConfig;
    static constexpr std::string_view expecting = "struct RoutingConfig";
    static constexpr auto fields = std::make_tuple(
        field("local_only_intents", &R::local_only_intents), field("remote_only_intents", &R::remote_only_intents),
        field("fast_local_intents", &R::fast_local_intents),
        field("confidence_threshold", &R::confidence_threshold),
        field("uncertain_fallback_to_remote", &R::uncertain_fallback_to_remote));
};

template <>
struct ConfigSchema<TextCompressionConfig> {
    using R = TextCompressionConfig;
    static constexpr std::string_view expecting = "struct TextCompressionConfig";
    static constexpr auto fields = std::make_tuple(
        field("max_files_in_listing", &R::max_files_in_listing), field("max_lines_per_file", &R::max_lines_per_file),
        field("max_diff_hunks", &R::max_diff_hunks), field("include_file_sizes", &R::include_file_sizes),
        field("include_timestamps", &R::include_timestamps));
};

template <>
struct ConfigSchema<ImagePipelineConfig> {
    using R = ImagePipelineConfig;
    static constexpr std::string_view expecting = "struct ImagePipelineConfig";
    static constexpr auto fields = std::make_tuple(
        field("enabled", &R::enabled), field("max_dimension", &R::max_dimension),
        field("jpeg_quality", &R::jpeg_quality), field("strip_metadata", &R::strip_metadata),
        field("ocr_engine", &R::ocr_engine), field("ocr_fallback_threshold", &R::ocr_fallback_threshold),
        field("vision_caption_max_tokens", &R::vision_caption_max_tokens),
        field("drop_decorative", &R::drop_decorative), field("allowed_extensions", &R::allowed_extensions),
        field("ignored_directories", &R::ignored_directories));
};

template <>
struct ConfigSchema<ToolExecutionConfig> {
    using R = ToolExecutionConfig;
    static constexpr std::string_view expecting = "struct ToolExecutionConfig";
    static constexpr auto fields = std::make_tuple(
        field("enabled", &R::enabled), field("allowed_commands", &R::allowed_commands),
        field("command_timeout_sec", &R::command_timeout_sec), field("max_output_bytes", &R::max_output_bytes),
        field("require_confirmation_for", &R::require_confirmation_for));
};

template <>
struct ConfigSchema<CacheConfig> {
    using R = CacheConfig;
    static constexpr std::string_view expecting = "struct CacheConfig";
    static constexpr auto fields = std::make_tuple(
        field("enabled", &R::enabled), field("ttl_minutes", &R::ttl_minutes),
        field("similarity_threshold", &R::similarity_threshold), field("image_hash_cache", &R::image_hash_cache),
        field("cache_dir", &R::cache_dir));
};

template <>
struct ConfigSchema<LoggingConfig> {
    using R = LoggingConfig;
    static constexpr std::string_view expecting = "struct LoggingConfig";
    static constexpr auto fields =
        std::make_tuple(field("level", &R::level), field("format", &R::format), field("file", &R::file),
                        field("include_request_id", &R::include_request_id));
};

template <>
struct ConfigSchema<UpstreamConfig> {
    using R = UpstreamConfig;
    static constexpr std::string_view expecting = "struct UpstreamConfig";
    static constexpr auto fields =
        std::make_tuple(field("name", &R::name), field("url", &R::url), field("api_key", &R::api_key),
                        field("api_key_env", &R::api_key_env), field("models", &R::models),
                        field("anthropic_url", &R::anthropic_url), field("protocols", &R::protocols));
    // The only keys of the whole file without a default.
    static constexpr bool required(std::string_view name) { return name == "name" || name == "url"; }
};

template <>
struct ConfigSchema<AliasConfig> {
    using R = AliasConfig;
    static constexpr std::string_view expecting = "struct AliasConfig";
    static constexpr auto fields = std::make_tuple(field("match", &R::match), field("model", &R::model));
    // Both keys are mandatory: a mapping with `match` but no `model` fails with a missing field
    // error at the position of that mapping.
    static constexpr bool required(std::string_view) { return true; }
};

template <>
struct ConfigSchema<PriceConfig> {
    using R = PriceConfig;
    static constexpr std::string_view expecting = "struct PriceConfig";
    static constexpr auto fields =
        std::make_tuple(field("match", &R::match), field("input", &R::input), field("output", &R::output),
                        field("cache_read", &R::cache_read), field("cache_write", &R::cache_write));
    // The two cache prices may be left out; they then keep whatever PriceConfig initializes them
    // with.
    static constexpr bool required(std::string_view name) {
        return name == "match" || name == "input" || name == "output";
    }
};

template <>
struct ConfigSchema<UsageConfig> {
    using R = UsageConfig;
    static constexpr std::string_view expecting = "struct UsageConfig";
    static constexpr auto fields = std::make_tuple(field("enabled", &R::enabled), field("dir", &R::dir));
};

template <>
struct ConfigSchema<UiConfig> {
    using R = UiConfig;
    static constexpr std::string_view expecting = "struct UiConfig";
    static constexpr auto fields = std::make_tuple(field("enabled", &R::enabled));
};

template <>
struct ConfigSchema<FallbackConfig> {
    using R = FallbackConfig;
    static constexpr std::string_view expecting = "struct FallbackConfig";
    static constexpr auto fields = std::make_tuple(field("match", &R::match), field("models", &R::models));
    static constexpr bool required(std::string_view) { return true; }
};

template <>
struct ConfigSchema<RetriesConfig> {
    using R = RetriesConfig;
    static constexpr std::string_view expecting = "struct RetriesConfig";
    static constexpr auto fields =
        std::make_tuple(field("attempts", &R::attempts), field("max_wait_secs", &R::max_wait_secs));
};

template <>
struct ConfigSchema<HealthConfig> {
    using R = HealthConfig;
    static constexpr std::string_view expecting = "struct HealthConfig";
    static constexpr auto fields =
        std::make_tuple(field("failures", &R::failures), field("cooldown_secs", &R::cooldown_secs));
};

// The root record, read with an empty path, so these names begin the path of nested keys, as in
// `server.bind`. A field whose type is itself a record sends the reader into that type's own
// schema.
template <>
struct ConfigSchema<Config> {
    using R = Config;
    static constexpr std::string_view expecting = "struct Config";
    static constexpr auto fields = std::make_tuple(
        field("server", &R::server), field("llm", &R::llm), field("routing", &R::routing),
        field("text_compression", &R::text_compression), field("image_pipeline", &R::image_pipeline),
        field("tool_execution", &R::tool_execution), field("cache", &R::cache), field("logging", &R::logging),
        field("upstreams", &R::upstreams), field("aliases", &R::aliases), field("prices", &R::prices),
        field("usage", &R::usage), field("fallbacks", &R::fallbacks), field("retries", &R::retries),
        field("health", &R::health), field("ui", &R::ui));
};

template <class R>
constexpr bool is_required(std::string_view name) {
    // Schemas whose keys are all optional simply leave `required` out; the requires-expression
    // detects that at compile time, so they need no stub.
    if constexpr (requires { ConfigSchema<R>::required(name); }) {
        return ConfigSchema<R>::required(name);
    } else {
        return false;
    }
}

// Selects the record overload of `read`. It is false for strings, numbers and vectors because
// ConfigSchema has no definition for them.
template <class T>
concept Record = requires { ConfigSchema<T>::fields; };

// How a plain scalar resolves under the YAML 1.2 core schema.
enum class ScalarType { Null, Boolean, Integer, Float, String };

// Only an unquoted scalar can be null: `key: null` is null, while `key: "null"` is a four-letter
// string. An empty plain value counts as null too.
bool is_null(const Node& node) {
    if (node.kind != Node::Kind::Scalar || !node.plain) {
        return false;
    }
    return node.value.empty() || node.value == "~" || node.value == "null" || node.value == "Null" ||
           node.value == "NULL";
}

// Narrower than is_null: true only when nothing is written after the key. Lists and records accept
// that as "no value", but reject a written `null` or `~` as an invalid type.
bool is_empty_value(const Node& node) {
    return node.kind == Node::Kind::Scalar && node.plain && node.value.empty();
}

// Accepts just these six spellings, unquoted. `yes`, `on` and a quoted "true" give no boolean and
// stay strings.
std::optional<bool> boolean_of(const Node& node) {
    if (node.kind != Node::Kind::Scalar || !node.plain) {
        return std::nullopt;
    }
    const std::string& v = node.value;
    if (v == "true" || v == "True" || v == "TRUE") {
        return true;
    }
    if (v == "false" || v == "False" || v == "FALSE") {
        return false;
    }
    return std::nullopt;
}

// A YAML integer: decimal with an optional sign, or 0x / 0o. Wider than 64 bits counts as none.
struct Integer {
    // The sign is kept apart so that the magnitude can use all 64 bits and the readers can still
    // accept `-0` as zero.
    bool negative = false;
    std::uint64_t magnitude = 0;
};

// Gives nothing, rather than an error, for text that is not an integer, so that describe and the
// float reader can go on to try another type.
std::optional<Integer> integer_of(const Node& node) {
    if (node.kind != Node::Kind::Scalar || !node.plain || node.value.empty()) {
        return std::nullopt;
    }
    std::string_view text = node.value;
    Integer integer;
    if (text.front() == '-' || text.front() == '+') {
        integer.negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // The prefix is looked for after the sign, so `-0x10` gives -16. A leading zero alone does not
    // change the base: `010` is ten.
    if (text.starts_with("0x")) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.starts_with("0o")) {
        base = 8;
        text.remove_prefix(2);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // For an unsigned target from_chars takes no sign itself, so a second one, as in `+-5`, fails.
    // The end check rejects trailing text such as `30s`, and a value above 64 bits comes back as
    // an error code.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), integer.magnitude, base);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return integer;
}

// Also matches whole decimal numbers, so callers that care about the difference must try
// integer_of first. Hexadecimal and octal fail here, because parsing stops after the leading 0.
std::optional<double> float_of(const Node& node) {
    if (node.kind != Node::Kind::Scalar || !node.plain || node.value.empty()) {
        return std::nullopt;
    }
    std::string_view text = node.value;
    // The sign is taken off by hand because from_chars accepts a minus but no plus. It is applied
    // again at each return except for NaN, where it makes no difference.
    const bool negative = text.front() == '-';
    if (text.front() == '-' || text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text == ".inf" || text == ".Inf" || text == ".INF") {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (text == ".nan" || text == ".NaN" || text == ".NAN") {
        return std::numeric_limits<double>::quiet_NaN();
    }
    // from_chars also takes "inf" and "nan", which YAML does not.
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text.front())) || text.front() == '.')) {
        return std::nullopt;
    }
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both trailing text (`1.5x`) and a value outside the range of double (`1e999`) end here and
    // are then treated as a string.
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// Prints the parsed value in decimal, not the text of the file: `0x1F90` is reported as 8080, and
// `-0` loses its sign.
std::string describe_integer(const Integer& integer) {
    return "integer " + backquoted((integer.negative && integer.magnitude != 0 ? "-" : "") +
                                   std::to_string(integer.magnitude));
}

// What a node is, in the words of "invalid type: <this>, expected ...".
std::string describe(const Node& node) {
    if (node.kind == Node::Kind::Sequence) {
        return "sequence";
    }
    if (node.kind == Node::Kind::Mapping) {
        return "map";
    }
    // The tests run from the narrowest type to the widest. Integers must come before floats, since
    // float_of would also accept `3`, and a string is what remains when nothing else fits,
    // including every quoted scalar.
    if (is_null(node)) {
        return "null";
    }
    if (auto boolean = boolean_of(node)) {
        return *boolean ? "boolean `true`" : "boolean `false`";
    }
    if (auto integer = integer_of(node)) {
        return describe_integer(*integer);
    }
    if (auto number = float_of(node)) {
        // Shows the text as written, so `0.10` is not reformatted by a trip through double.
        return "floating point " + backquoted(node.value);
    }
    std::string quoted;
    json::append_string(quoted, node.value);
    return "string " + quoted;
}

// The number of single-byte edits between two keys, for "did you mean" hints.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // Keeps one row of the edit distance table instead of all of it: after round i, row[j] is the
    // distance between the first i bytes of a and the first j bytes of b. For "bnd" and "bind" the
    // row goes from 0 1 2 3 4 through 1 0 1 2 3 and 2 1 1 1 2 to 3 2 2 2 1, so the result is 1.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] is the next column's diagonal, so it must be saved before the line
            // below overwrites it. The three candidates there are a deletion, an insertion, and a
            // replacement that is free when the bytes match.
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The record's key closest to a misspelt one, when it is close enough to be what was meant.
template <class R>
std::optional<std::string_view> closest_field(std::string_view key) {
    std::optional<std::string_view> best;
    // One more than the largest distance allowed, because the test below is strict. A five-byte
    // key allows 2 edits (5 / 3 is 1, raised to 2) and a twelve-byte key allows 4.
    std::size_t best_distance = std::max<std::size_t>(2, key.size() / 3) + 1;
    schema::for_each_field(ConfigSchema<R>::fields, [&](const auto& field, std::size_t) {
        const std::size_t distance = edit_distance(key, field.name);
        // Being strict, it keeps the first of several equally close fields in the order they are
        // visited.
        if (distance < best_distance) {
            best = field.name;
            best_distance = distance;
        }
        return true;
    });
    return best;
}

// Walks the node tree recursively from the root: each `read` overload checks one node's shape,
// stores its value or records an error, and returns false to unwind the whole walk. The visit
// budget and the unknown keys build up across the walk and are not reset, so an instance serves
// one decode. It holds the document by reference, which must therefore outlive it.
class ConfigDecoder {
public:
    explicit ConfigDecoder(const yaml::Document& document) : document_(document) {}

    bool decode(Config& config);
    const YamlError& error() const { return error_; }
    // Moves the list out, so call it once, after decode.
    std::vector<std::string> take_unknown_keys() { return std::move(unknown_keys_); }

private:
    // Child nodes are stored as indices into the document's node array. The `read` methods have a
    // parameter that is also called `node` and hides this one, which is why they write
    // `this->node`.
    const Node& node(std::size_t index) const { return document_.nodes[index]; }

    bool fail(const std::string& path, std::string message, const yaml::Mark& mark);
    bool invalid_type(const std::string& path, const Node& node, std::string_view expected);
    bool visit(const std::string& path, const Node& node);

    bool read(const std::string& path, const Node& node, std::string& value);
    bool read(const std::string& path, const Node& node, bool& value);
    bool read(const std::string& path, const Node& node, float& value);
    bool read(const std::string& path, const Node& node, Price& value);
    // A value that may be left out: null is none.
    template <class T>
    bool read(const std::string& path, const Node& node, std::optional<T>& value);
    template <class Unsigned>
        requires std::is_unsigned_v<Unsigned>
    bool read(const std::string& path, const Node& node, Unsigned& value);
    template <class T>
    bool read(const std::string& path, const Node& node, std::vector<T>& values);
    template <Record R>
    bool read(const std::string& path, const Node& node, R& record);

    template <Record R>
    void note_unknown_key(const std::string& path, const Node& key);

    const yaml::Document& document_;
    std::size_t visits_left_ = kMaxVisitedNodes;
    YamlError error_;
    std::vector<std::string> unknown_keys_;
};

// Builds dotted paths: "" and "server" give `server`, and then "bind" gives `server.bind`. List
// positions are appended by the vector reader, as in `upstreams[0].name`.
std::string join(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Returns false in every case so that callers can record the error and leave in one statement. An
// empty path leaves the message without a prefix; the mark still says where the fault is.
bool ConfigDecoder::fail(const std::string& path, std::string message, const yaml::Mark& mark) {
    error_ = YamlError{path.empty() ? std::move(message) : path + ": " + message, mark.line, mark.column};
    return false;
}

bool ConfigDecoder::invalid_type(const std::string& path, const Node& node, std::string_view expected) {
    return fail(path, "invalid type: " + describe(node) + ", expected " + std::string(expected), node.mark);
}

// Charged for the root, each list element and each value of a known key, before the value is read.
// An aliased list of 1,000 elements used ten times costs 10,000 element visits. Keys themselves
// and the values of unknown keys cost nothing, as they are not walked.
bool ConfigDecoder::visit(const std::string& path, const Node& node) {
    if (visits_left_ == 0) {
        return fail(path, "repetition limit exceeded", node.mark);
    }
    --visits_left_;
    return true;
}

bool ConfigDecoder::read(const std::string& path, const Node& node, std::string& value) {
    // Other plain scalars are taken as their text, so `model: 123` gives "123" and `true` gives
    // "true". A null is refused instead of becoming an empty string.
    if (node.kind != Node::Kind::Scalar || is_null(node)) {
        return invalid_type(path, node, "a string");
    }
    value = node.value;
    return true;
}

template <class T>
bool ConfigDecoder::read(const std::string& path, const Node& node, std::optional<T>& value) {
    // Null must be tested before the inner type is read, since a string or number reader would
    // reject it as an invalid type.
    if (is_null(node)) {
        value.reset();
        return true;
    }
    return read(path, node, value.emplace());
}

// Dollars per million tokens as written ("3", "0.075"), exactly: up to six decimals.
bool ConfigDecoder::read(const std::string& path, const Node& node, Price& value) {
    const auto invalid = [&] {
        return fail(path,
                    "invalid value: " + describe(node) +
                        ", expected a price in US dollars per million tokens, at least 0, with at most six decimals",
                    node.mark);
    };
    if (node.kind != Node::Kind::Scalar || !node.plain || node.value.empty()) {
        return invalid();
    }
    // At most twelve digits before the point: a price far past any list price is a typing error.
    const std::string_view text = node.value;
    // The value is read as an integer count of millionths, avoiding the rounding of a double: "3"
    // gives 3000000 and "0.075" gives 75000.
    const std::optional<std::uint64_t> pico = parse_fixed_point(text, 6);
    // Without a point, find returns npos and substr keeps the whole text, so whole numbers are
    // measured too. Twelve digits scaled by 10^6 stay below 10^18, well inside 64 bits.
    if (!pico || text.substr(0, text.find('.')).size() > 12) {
        return invalid();
    }
    value.pico_per_token = *pico;  // $1 per million tokens is one micro-dollar, 10^6 pico-dollars, a token
    return true;
}

bool ConfigDecoder::read(const std::string& path, const Node& node, bool& value) {
    auto boolean = boolean_of(node);
    if (!boolean) {
        return invalid_type(path, node, "a boolean");
    }
    value = *boolean;
    return true;
}

bool ConfigDecoder::read(const std::string& path, const Node& node, float& value) {
    // Integers go first because float_of does not understand the `0x` and `0o` forms that are
    // valid integers here.
    if (auto integer = integer_of(node)) {
        const auto magnitude = static_cast<float>(integer->magnitude);
        value = integer->negative ? -magnitude : magnitude;
        return true;
    }
    auto number = float_of(node);
    if (!number) {
        return invalid_type(path, node, "f32");
    }
    value = static_cast<float>(*number);
    return true;
}

// bool satisfies is_unsigned_v as well, but the non-template bool overload is preferred for it, so
// `1` is not accepted as a boolean.
template <class Unsigned>
    requires std::is_unsigned_v<Unsigned>
bool ConfigDecoder::read(const std::string& path, const Node& node, Unsigned& value) {
    constexpr std::string_view expected = sizeof(Unsigned) == 1   ? "u8"
                                          : sizeof(Unsigned) == 4 ? "u32"
                                                                  : "u64";
    // A whole number wider than 64 bits is no integer here, so 18446744073709551616 is reported as
    // an invalid type, "floating point", and not as out of range.
    auto integer = integer_of(node);
    if (!integer) {
        return invalid_type(path, node, expected);
    }
    // The sign matters only for a nonzero magnitude, so `-0` passes. For a u8, 255 passes, while
    // 300 and -1 are invalid values. This check has to come before the narrowing cast below, which
    // would turn 300 into 44.
    if ((integer->negative && integer->magnitude != 0) || integer->magnitude > std::numeric_limits<Unsigned>::max()) {
        return fail(path, "invalid value: " + describe_integer(*integer) + ", expected " + std::string(expected),
                    node.mark);
    }
    value = static_cast<Unsigned>(integer->magnitude);
    return true;
}

template <class T>
bool ConfigDecoder::read(const std::string& path, const Node& node, std::vector<T>& values) {
    // `key:` with nothing after it means an empty list, not the default one.
    if (is_empty_value(node)) {
        values.clear();
        return true;
    }
    if (node.kind != Node::Kind::Sequence) {
        return invalid_type(path, node, "a sequence");
    }
    // A list in the file replaces the default entries instead of adding to them.
    values.clear();
    values.reserve(node.items.size());
    for (std::size_t i = 0; i < node.items.size(); ++i) {
        const std::string element_path = path + "[" + std::to_string(i) + "]";
        const Node& element = this->node(node.items[i]);
        // The element is created with its type's defaults and filled in place. After a failure the
        // vector keeps a partly read element, which does no harm because decode_config then
        // discards the entire Config.
        if (!visit(element_path, element) || !read(element_path, element, values.emplace_back())) {
            return false;
        }
    }
    return true;
}

template <Record R>
bool ConfigDecoder::read(const std::string& path, const Node& node, R& record) {
    if (is_empty_value(node)) {
        return true;  // a key with nothing after it: the section's defaults
    }
    if (node.kind != Node::Kind::Mapping) {
        return invalid_type(path, node, ConfigSchema<R>::expecting);
    }
    // One bit per field index, used twice: to refuse a repeated key during the loop and to find
    // missing required keys after it.
    std::uint32_t seen = 0;
    // A mapping's items alternate between key and value, hence the step of two.
    for (std::size_t i = 0; i + 1 < node.items.size(); i += 2) {
        const Node& key = this->node(node.items[i]);
        const Node& value = this->node(node.items[i + 1]);
        // A list or map used as a key cannot match a field name. It is skipped along with its
        // value and does not appear among the unknown keys.
        if (key.kind != Node::Kind::Scalar) {
            continue;
        }
        bool known = false;
        // Compares the key with the record's fields; a callback returning true means no error so
        // far, whether or not the name matched. `ok` is false only after a failure that has
        // already filled in error_.
        const bool ok = schema::for_each_field(ConfigSchema<R>::fields, [&](const auto& field, std::size_t index) {
            if (key.value != field.name) {
                return true;
            }
            known = true;
            const std::uint32_t bit = 1u << index;
            if (seen & bit) {
                // Reported at the second occurrence. The check precedes the read, so a repeated
                // key cannot overwrite the first value or merge with it.
                return fail("", "duplicate field " + backquoted(field.name), key.mark);
            }
            seen |= bit;
            const std::string field_path = join(path, field.name);
            if (!visit(field_path, value)) {
                return false;
            }
            auto& member = record.*field.member;
            // Must run before the member is read: a list named in the section then fills the
            // cleared vector. `tool_execution:` with nothing after it also ends with an empty
            // list, since the nested read returns without touching the record.
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, ToolExecutionConfig>) {
                // Given at all, the section has no confirmation list unless it names one.
                member.require_confirmation_for.clear();
            }
            return read(field_path, value, member);
        });
        if (!ok) {
            return false;
        }
        if (!known) {
            note_unknown_key<R>(path, key);
        }
    }
    // Runs after all keys are read, because they may come in any order. The shift binds tighter
    // than the mask, so this tests bit `index`; the error points at the mapping itself, as an
    // absent key has no position.
    return schema::for_each_field(ConfigSchema<R>::fields, [&](const auto& field, std::size_t index) {
        if (is_required<R>(field.name) && !(seen >> index & 1u)) {
            return fail("", "missing field " + backquoted(field.name), node.mark);
        }
        return true;
    });
}

template <Record R>
void ConfigDecoder::note_unknown_key(const std::string& path, const Node& key) {
    // A misspelt `bnd` under `server` gives a line naming `server.bnd` with its position, followed
    // by a hint of `bind`. The hint is the bare field name and is searched for only within the
    // same record.
    std::string line = "Unknown configuration key " + backquoted(join(path, key.value)) + " at line " +
                       std::to_string(key.mark.line) + " column " + std::to_string(key.mark.column) + " is ignored";
    if (auto closest = closest_field<R>(key.value)) {
        line += "; did you mean " + backquoted(*closest) + "?";
    }
    unknown_keys_.push_back(std::move(line));
}

bool ConfigDecoder::decode(Config& config) {
    // A document without a root node is valid and leaves the Config at its defaults.
    if (!document_.root) {
        return true;
    }
    const Node& root = node(*document_.root);
    return visit("", root) && read("", root, config);
}

}  // namespace

// Starts from a default-constructed Config that the decoder overwrites key by key. On failure the
// partly filled Config and the unknown keys gathered so far are dropped, and only the error is
// returned.
Expected<DecodedConfig, ConfigError> decode_config(const yaml::Document& document) {
    DecodedConfig decoded;
    ConfigDecoder decoder(document);
    if (!decoder.decode(decoded.config)) {
        return Unexpected{ConfigError::parse(decoder.error())};
    }
    decoded.unknown_keys = decoder.take_unknown_keys();
    return decoded;
}

}  // namespace tovarlen
