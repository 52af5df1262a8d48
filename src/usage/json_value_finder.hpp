#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tovarlen {

// Finds the values at fixed paths of object keys ({"response", "usage"}) in a JSON document fed
// piece by piece, of any size, holding only the nesting state and the value being found (up to a
// limit). It does not check the document: what it finds is read by a real parser afterwards.
class JsonValueFinder {
public:
    using Path = std::vector<std::string_view>;
    // Called with a path's index and the whole text of a value found at it.
    using OnValue = std::function<void(std::size_t path, std::string_view value)>;

    static constexpr std::size_t kMaxValue = 64 * 1024;  // a longer value is passed over
    static constexpr std::size_t kMaxDepth = 128;         // a deeper document is passed over

    JsonValueFinder(std::vector<Path> paths, OnValue on_value);

    void feed(std::string_view bytes);
    // A new document begins.
    void reset();

private:
    struct Frame {
        bool object = false;
        bool expect_key = false;
        std::uint32_t paths = 0;  // the paths this container lies on
    };

    void step(char c);
    void string_byte(char c);
    void begin_value();
    void end_key();
    void end_capture();

    std::vector<Path> paths_;
    OnValue on_value_;
    std::vector<Frame> frames_;
    std::uint32_t next_paths_ = 0;  // the paths the next value lies on
    std::size_t next_capture_ = 0;  // 1 + the path whose value comes next, or 0
    bool in_string_ = false;
    bool escaped_ = false;
    bool string_is_key_ = false;
    bool in_scalar_ = false;
    bool lost_ = false;  // too deep: nothing more is found in this document
    std::string key_;
    bool key_too_long_ = false;
    // The value being found: its path, where it began, and its text so far.
    std::size_t capture_path_ = 0;
    bool capturing_ = false;
    bool capture_dropped_ = false;
    std::size_t capture_depth_ = 0;
    std::string capture_;
};

}  // namespace tovarlen
