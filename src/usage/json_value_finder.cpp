/*
 * Runs a small state machine over the bytes of a JSON document, so that a value can be cut out of
 * it even when the document arrives in arbitrary pieces. Each open container has a frame that
 * remembers which paths lead through it. A finished key is matched against those paths and decides
 * whether the next value is captured, followed deeper or ignored. A captured value is handed to
 * the callback once its end is seen. All state outlives a call to feed, so reset must come between
 * two documents.
 */
#include "usage/json_value_finder.hpp"

#include <utility>

#include "json/reader.hpp"

namespace tovarlen {
namespace {

constexpr std::size_t kMaxKey = 64;  // longer keys are no key of a path

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A key written with escapes, decoded.
std::string decoded_key(const std::string& raw) {
    // The quotes were not kept with the key, and the reader needs them to see a string. A key it
    // cannot read becomes the empty string.
    const std::string quoted = "\"" + raw + "\"";
    json::Reader reader(quoted);
    json::ValueKind kind;
    std::string key;
    if (!reader.peek(kind) || !reader.read_string(key)) {
        return {};
    }
    return key;
}

}  // namespace

JsonValueFinder::JsonValueFinder(std::vector<Path> paths, OnValue on_value)
    : paths_(std::move(paths)), on_value_(std::move(on_value)) {
    reset();
}

void JsonValueFinder::reset() {
    frames_.clear();
    // Shifting a 32-bit value by 32 is undefined, hence the separate case. Three paths give binary
    // 111. Only the first 32 paths are looked for.
    next_paths_ = paths_.size() >= 32 ? ~0u : (1u << paths_.size()) - 1;  // the top-level value lies on all
    next_capture_ = 0;
    in_string_ = escaped_ = string_is_key_ = in_scalar_ = lost_ = false;
    capturing_ = false;
    capture_.clear();
}

void JsonValueFinder::feed(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size() && !lost_; ++i) {
        // The text of a string nobody looks at is skipped up to its next quote or backslash.
        if (in_string_ && !string_is_key_ && !capturing_ && !escaped_) {
            const std::size_t special = bytes.find_first_of("\"\\", i);
            if (special == std::string_view::npos) {
                // The string goes on in the next piece; in_string_ stays set for it.
                return;
            }
            i = special;
        }
        step(bytes[i]);
    }
}

void JsonValueFinder::step(char c) {
    const auto keep = [&] {
        if (!capturing_) {
            return;
        }
        if (capture_.size() < kMaxValue) {
            capture_.push_back(c);
        } else {
            // The capture still runs to its end, so that the nesting stays right, but end_capture
            // then reports nothing.
            capture_dropped_ = true;
        }
    };
    // Comes before everything else, so that braces, commas and colons inside a string do not
    // change the nesting.
    if (in_string_) {
        keep();
        string_byte(c);
        return;
    }
    if (in_scalar_) {
        // A number, true, false or null has no closing mark and ends only at the byte after it. In
        // {"usage":12} the value is reported when the brace arrives, and the brace is then handled
        // below as usual.
        const bool ends = is_blank(c) || c == ',' || c == '}' || c == ']';
        if (!ends) {
            keep();
            return;
        }
        in_scalar_ = false;
        if (capturing_ && frames_.size() == capture_depth_) {
            end_capture();
        }
    }
    switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\r':
            return;
        case '"': {
            // The same quote opens a key or a value; only an object that expects a key makes it a
            // key.
            const bool key = !frames_.empty() && frames_.back().object && frames_.back().expect_key;
            if (!key) {
                begin_value();
            }
            in_string_ = true;
            escaped_ = false;
            string_is_key_ = key;
            if (key) {
                key_.clear();
                key_too_long_ = false;
            }
            keep();
            return;
        }
        case '{':
        case '[': {
            // Copied first, because begin_value clears it.
            const std::uint32_t on_paths = next_paths_;
            begin_value();
            keep();
            // The nesting can no longer be followed, so feed ignores all further bytes until
            // reset.
            if (frames_.size() == kMaxDepth) {
                lost_ = true;
                capturing_ = false;
                return;
            }
            frames_.push_back({c == '{', c == '{', on_paths});
            return;
        }
        case '}':
        case ']':
            // Kept before the frame is popped, as the closing bracket belongs to the captured
            // text.
            keep();
            if (!frames_.empty()) {
                frames_.pop_back();
            }
            // Back at the depth where the capture began, so this bracket closes the captured value
            // and not a container inside it.
            if (capturing_ && frames_.size() == capture_depth_) {
                end_capture();
            }
            return;
        case ',':
            keep();
            if (!frames_.empty() && frames_.back().object) {
                frames_.back().expect_key = true;
            }
            return;
        case ':':
            keep();
            return;
        default:
            begin_value();
            in_scalar_ = true;
            keep();
            return;
    }
}

// Keys are gathered raw, backslashes included, and decoded only in end_key. The closing quote
// returns early and so never becomes part of the key.
void JsonValueFinder::string_byte(char c) {
    if (escaped_) {
        escaped_ = false;
    } else if (c == '\\') {
        escaped_ = true;
    } else if (c == '"') {
        in_string_ = false;
        if (string_is_key_) {
            end_key();
        } else if (capturing_ && frames_.size() == capture_depth_) {
            end_capture();
        }
        return;
    }
    if (string_is_key_) {
        if (key_.size() < kMaxKey) {
            key_.push_back(c);
        } else {
            key_too_long_ = true;
        }
    }
}

// Uses up what the last key decided. Clearing next_paths_ also means that the elements of an array
// lie on no path. The depth is noted before a container pushes its frame, so it matches again once
// that container is closed.
void JsonValueFinder::begin_value() {
    next_paths_ = 0;
    if (next_capture_ != 0) {
        capturing_ = true;
        capture_dropped_ = false;
        capture_path_ = next_capture_ - 1;
        capture_depth_ = frames_.size();
        capture_.clear();
        next_capture_ = 0;
    }
}

void JsonValueFinder::end_key() {
    Frame& top = frames_.back();
    top.expect_key = false;
    next_paths_ = 0;
    next_capture_ = 0;
    if (key_too_long_ || top.paths == 0) {
        return;
    }
    // Most keys are written without escapes and are compared as they stand.
    std::string decoded;
    const std::string_view key =
        key_.find('\\') == std::string::npos ? std::string_view(key_) : std::string_view(decoded = decoded_key(key_));
    // The top-level object is frame 1 and compares a path's first key. For the path response,
    // usage: "response" at depth 0 marks the path as going on, the object after it takes that mark
    // into its frame, and "usage" at depth 1 completes the path.
    const std::size_t depth = frames_.size() - 1;
    for (std::size_t i = 0; i < paths_.size() && i < 32; ++i) {
        const Path& path = paths_[i];
        if ((top.paths >> i & 1u) == 0 || path.size() <= depth || path[depth] != key) {
            continue;
        }
        if (path.size() == depth + 1) {
            next_capture_ = i + 1;
        } else {
            next_paths_ |= 1u << i;
        }
    }
}

// The callback gets a view of capture_, which the next capture overwrites, so it must copy what it
// wants to keep. A key that occurs twice is reported twice.
void JsonValueFinder::end_capture() {
    capturing_ = false;
    if (!capture_dropped_) {
        on_value_(capture_path_, capture_);
    }
}

}  // namespace tovarlen
