/*
 * Turns stream bytes into handler calls through a small state machine: place_ says where in the
 * line the next byte falls, and it outlives each feed, so a piece may end anywhere. The two
 * dialects share that state but not their loops. Events goes byte by byte through names and hands
 * values on in runs, with end_line making the closing calls; Lines cuts at line feeds and lets
 * line_part match the prefix. Data is passed on as views into the piece and never gathered here,
 * so a handler must use or copy it during the call.
 */
#include "usage/sse_event_reader.hpp"

#include <algorithm>

namespace tovarlen {
namespace {

constexpr std::size_t kMaxFieldName = 16;

}  // namespace

void SseEventReader::feed(std::string_view bytes) {
    if (dialect_ == Dialect::Lines) {
        feed_lines(bytes);
    } else {
        feed_events(bytes);
    }
}

void SseEventReader::feed_events(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const char c = bytes[i];
        // The flag is cleared whatever byte comes, so only an LF directly after the CR is
        // swallowed. Without this, CRLF would count as two line ends, the second a blank line that
        // ends the event too early.
        if (after_cr_) {
            after_cr_ = false;
            if (c == '\n') {
                ++i;
                continue;
            }
        }
        if (c == '\r' || c == '\n') {
            end_line();
            after_cr_ = c == '\r';
            ++i;
            continue;
        }
        switch (place_) {
            case Place::LineStart:
                name_.clear();
                place_ = c == ':' ? Place::Ignored : Place::Name;  // a comment
                if (place_ == Place::Name) {
                    name_.push_back(c);
                }
                ++i;
                break;
            case Place::Name:
                if (c == ':') {
                    field_ = name_ == "data" ? Field::Data : name_ == "event" ? Field::Event : Field::Unknown;
                    place_ = field_ == Field::Unknown ? Place::Ignored : Place::Value;
                    value_started_ = false;
                    if (field_ == Field::Event) {
                        // A later event line replaces the type instead of adding to it.
                        event_type_.clear();
                    }
                } else if (name_.size() < kMaxFieldName) {
                    name_.push_back(c);
                } else {
                    // A name of more than 16 bytes matches neither field, so the rest of the line
                    // is skipped and name_ stays bounded.
                    place_ = Place::Ignored;
                }
                ++i;
                break;
            case Place::Value: {
                // Only the first byte of a value can be the optional space, and it may arrive in a
                // later piece than the colon: "data:  x" gives " x".
                if (!value_started_) {
                    value_started_ = true;
                    if (c == ' ') {
                        ++i;
                        break;
                    }
                }
                // The rest of the line's value as one run.
                std::size_t end = bytes.find_first_of("\r\n", i);
                if (end == std::string_view::npos) {
                    end = bytes.size();
                }
                const std::string_view run = bytes.substr(i, end - i);
                if (field_ == Field::Data) {
                    handler_.on_data(run);
                } else if (event_type_.size() + run.size() <= kMaxEventType) {
                    event_type_.append(run);
                } else {
                    event_type_.assign(kMaxEventType + 1, '?');  // no type of interest is that long
                }
                i = end;
                break;
            }
            case Place::Ignored: {
                const std::size_t end = bytes.find_first_of("\r\n", i);
                i = end == std::string_view::npos ? bytes.size() : end;
                break;
            }
        }
    }
}

// The place the line broke off in tells what it was: still at LineStart means no byte came, a
// blank line. on_event_end runs before the type is cleared.
void SseEventReader::end_line() {
    switch (place_) {
        case Place::LineStart:
            handler_.on_event_end();
            event_type_.clear();
            break;
        case Place::Name:
            // A field without a colon has an empty value.
            if (name_ == "data") {
                handler_.on_data_line_end();
            } else if (name_ == "event") {
                event_type_.clear();
                handler_.on_event_type(event_type_);
            }
            break;
        case Place::Value:
            if (field_ == Field::Data) {
                handler_.on_data_line_end();
            } else {
                handler_.on_event_type(event_type_);
            }
            break;
        case Place::Ignored:
            break;
    }
    place_ = Place::LineStart;
}

void SseEventReader::feed_lines(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t feed = bytes.find('\n');
        line_part(bytes.substr(0, feed));
        if (feed == std::string_view::npos) {
            break;
        }
        if (place_ == Place::Value) {
            end_data_line();
        }
        place_ = Place::LineStart;
        name_.clear();
        line_bytes_ = 0;
        bytes.remove_prefix(feed + 1);
    }
    // Checked after the loop, so a long line that ends within its piece is still read. An
    // unfinished one of 65,536 bytes goes on; one byte more gives it up. The handler hears of it
    // only if the prefix had matched, since otherwise it was given no data.
    if (line_bytes_ > kMaxLine && place_ != Place::Ignored) {
        if (place_ == Place::Value) {
            handler_.on_line_dropped();
        }
        // A CR kept back from the dropped line must not turn up in the next data line.
        held_cr_ = false;
        place_ = Place::Ignored;
    }
}

void SseEventReader::line_part(std::string_view part) {
    constexpr std::string_view kPrefix = "data: ";
    line_bytes_ += part.size();
    if (place_ == Place::LineStart || place_ == Place::Name) {
        // Takes no more than the prefix still lacks. With "dat" held, a part "a: {" gives three
        // bytes to name_, which completes "data: ", and "{" is left as data.
        const std::size_t taken = std::min(part.size(), kPrefix.size() - name_.size());
        name_.append(part.substr(0, taken));
        part.remove_prefix(taken);
        place_ = !kPrefix.starts_with(name_) ? Place::Ignored : name_.size() < kPrefix.size() ? Place::Name : Place::Value;
    }
    if (place_ != Place::Value || part.empty()) {
        return;
    }
    if (held_cr_) {
        handler_.on_data("\r");  // not the end of the line after all
        held_cr_ = false;
    }
    if (part.back() == '\r') {
        held_cr_ = true;  // dropped if the line ends right after it
        part.remove_suffix(1);
    }
    if (!part.empty()) {
        handler_.on_data(part);
    }
}

void SseEventReader::end_data_line() {
    held_cr_ = false;
    handler_.on_data_line_end();
}

}  // namespace tovarlen
