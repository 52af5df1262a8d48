#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovarlen {

// Reads a server-sent-event stream fed piece by piece, split anywhere, with lines of any length:
// it holds only an event's type and the line it is in.
//
// Two dialects. Events, the protocol's own: lines end in CRLF, LF or CR, a field's value follows its
// colon and one optional space, and a blank line ends an event. Lines, the chat stream tap's: a
// line ends at LF (a CR just before it dropped), only a line that begins with "data: " (its space
// included) is data, and a line whose unfinished part is longer than kMaxLine when a piece ends is
// given up; a data line is all there is.
class SseEventReader {
public:
    enum class Dialect { Events, Lines };

    class Handler {
    public:
        virtual ~Handler() = default;
        // An "event:" line: the type of the event under way.
        virtual void on_event_type(std::string_view) {}
        // The next bytes of a "data:" line's value (the line end left out).
        virtual void on_data(std::string_view bytes) = 0;
        // A "data:" line ended; another may follow in the same event.
        virtual void on_data_line_end() = 0;
        // The blank line that ends an event.
        virtual void on_event_end() {}
        // Lines: the data line under way was given up, too long; no end of it follows.
        virtual void on_line_dropped() {}
    };

    static constexpr std::size_t kMaxEventType = 64;
    static constexpr std::size_t kMaxLine = 65'536;

    explicit SseEventReader(Handler& handler, Dialect dialect = Dialect::Events)
        : handler_(handler), dialect_(dialect) {}

    void feed(std::string_view bytes);

private:
    enum class Field { Unknown, Data, Event };
    enum class Place { LineStart, Name, Value, Ignored };

    void feed_events(std::string_view bytes);
    void end_line();
    void feed_lines(std::string_view bytes);
    // Lines: part of the line under way, up to its line feed or the piece's end.
    void line_part(std::string_view part);
    void end_data_line();

    Handler& handler_;
    Dialect dialect_;
    Place place_ = Place::LineStart;
    Field field_ = Field::Unknown;
    std::string name_;
    std::string event_type_;
    bool after_cr_ = false;       // Events: a CR ended the last line; an LF right after it is its end too
    bool value_started_ = false;  // the one space after the colon is behind us
    bool held_cr_ = false;        // Lines: a data line's last byte so far is a CR, kept back
    std::size_t line_bytes_ = 0;  // Lines: of the line under way
};

}  // namespace tovarlen
